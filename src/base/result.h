#pragma once
// The one shape in which the host functions report what they could not do.
#include <string>
#include <utility>

#include <boost/system/result.hpp>

namespace kvm {

/// Why something asked of the host did not happen: one short line, fit to be
/// shown to the person who asked (a program's own message, or what could not
/// be run). Made by fail().
struct Failure {
    std::string reason;

    Failure() = default;  ///< no reason: what error() gives for a success

private:
    // Only through fail(): a Result<std::string> must never take a text for
    // a failure, or a failure for a text.
    explicit Failure(std::string why) : reason(std::move(why)) {}
    friend Failure fail(std::string reason);
};

/// The Failure whose reason is `reason`.
inline Failure fail(std::string reason) { return Failure(std::move(reason)); }

/// The value of a fallible host function, or the Failure that stopped it.
/// Test it (`if (!r)`), then read it with `*r` / `r->`, or hand
/// `r.error()` on as the caller's own failure. `Result<>` is for work that
/// has no value to give.
template <typename T = void>
using Result = boost::system::result<T, Failure>;

}  // namespace kvm
