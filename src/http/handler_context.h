#pragma once
// What a route handler knows of its request beyond the message (the local
// address the client reached), and work it leaves for after its answer: the
// server sets one up around each handler run on the handler's thread.
#include <functional>
#include <optional>
#include <string>

namespace kvm {

class HandlerContext {
public:
    /// Makes this the current context of the calling thread while it lives.
    /// `local_address`: the address the client connected to, dotted IPv4
    /// (nothing when unknown or not IPv4).
    explicit HandlerContext(std::optional<std::string> local_address);
    ~HandlerContext();
    HandlerContext(const HandlerContext&) = delete;
    HandlerContext& operator=(const HandlerContext&) = delete;

    /// The context of the handler running on this thread; null outside one
    /// (a handler called directly, as unit tests do).
    static HandlerContext* current();

    const std::optional<std::string>& local_address() const { return local_address_; }

    /// Leaves `work` to be run once the answer has been handed to the
    /// connection, on a handler thread (it may run host programs). For work
    /// that would cut the client off before its answer could leave.
    void after_answer(std::function<void()> work) { after_answer_ = std::move(work); }
    /// The work left by the handler, taken out (empty when none).
    std::function<void()> take_after_answer() { return std::move(after_answer_); }

private:
    std::optional<std::string> local_address_;
    std::function<void()> after_answer_;
    HandlerContext* outer_;
};

}  // namespace kvm
