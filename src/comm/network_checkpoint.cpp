/*
 * Creates, inspects, keeps and rolls back NetworkManager checkpoints by running busctl and parsing
 * the text it prints. Each operation builds an argument list, run_busctl runs it and rewords a
 * failure, and where an answer is expected a strict parser must accept it, or the operation logs
 * it and fails. The object path that create_checkpoint returns is what the destroy, roll-back and
 * device queries take. Nothing is remembered here between calls.
 */
#include "comm/network_checkpoint.h"

#include "base/log.h"
#include "base/log_value.h"
#include "base/utf8.h"
#include "comm/run_command.h"

#include <vector>

namespace kvm {
namespace {

// Used as the bus name, as the interface name of the main object, and as the prefix of the
// checkpoint interface.
constexpr std::string_view nm_service = "org.freedesktop.NetworkManager";
constexpr std::string_view nm_path = "/org/freedesktop/NetworkManager";
constexpr std::string_view unexpected_answer = "NetworkManager gave an answer this service does not understand";
// How long a question about the checkpoints may take: it is asked every few
// seconds while a change waits, and before a restarted service trusts what it
// kept.
constexpr std::string_view list_time_limit = "--timeout=5";

/// busctl calling a method of NetworkManager's main object with a signature
/// and arguments, each one argument of busctl.
std::vector<std::string> nm_call(std::string_view method, std::vector<std::string> typed_args) {
    // typed_args begins with the D-Bus signature, followed by one element per value, such as {"s",
    // "eth0"}. busctl reads the values by that signature, so the two must agree in number and
    // order.
    std::vector<std::string> args = {
        "--system",         "call", std::string(nm_service), std::string(nm_path), std::string(nm_service),
        std::string(method)};
    for (auto& arg : typed_args) args.push_back(std::move(arg));
    return args;
}

// Accepts the D-Bus path grammar: "/" alone and "/a/b_1" pass, while "", "a", "/a/" and "/a//b" do
// not. Answers go through this check before a path is handed on as an argument of a later call.
bool valid_object_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() > 1 && path.back() == '/') return false;
    char previous = 0;
    for (char c : path) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!word && c != '/') return false;
        if (c == '/' && previous == '/') return false;
        previous = c;
    }
    return true;
}

/// busctl's run for `args`; a failure in this service's words.
Result<std::string> run_busctl(const std::vector<std::string>& args) {
    auto out = run_for_effect("busctl", args);
    // From here on callers see only the reworded clause, not busctl's own text, so a case they
    // must tell apart needs its own branch in checkpoint_failure_clause.
    if (!out) return fail(checkpoint_failure_clause(out.error().reason));
    return out;
}

/// Runs a method that returns one object path.
Result<std::string> call_for_path(std::string_view method, std::vector<std::string> typed_args) {
    const auto out = run_busctl(nm_call(method, std::move(typed_args)));
    if (!out) return out.error();
    auto path = parse_object_path_answer(*out);
    if (!path) {
        // The raw answer goes to the log only; the caller gets the fixed sentence.
        log_err("[Error] busctl: unexpected answer to " + std::string(method) + ": " + log_value(*out));
        return fail(std::string(unexpected_answer));
    }
    return std::move(*path);
}

/// Runs a method that returns nothing.
Result<> call(std::string_view method, std::vector<std::string> typed_args) {
    const auto out = run_busctl(nm_call(method, std::move(typed_args)));
    if (!out) return out.error();
    return {};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string> parse_object_path_answer(std::string_view output) {
    std::string_view text = trim_white_space(output);
    // The length check matters for the text o " on its own, whose single quote satisfies both the
    // prefix and the suffix test; without it the subtraction below would wrap around.
    if (!text.starts_with("o \"") || !text.ends_with('"') || text.size() < 4) return std::nullopt;
    // Drops the three leading characters and the closing quote: o "/a" has 6 characters, so 2 are
    // kept from position 3, giving /a.
    text = text.substr(3, text.size() - 4);
    if (!valid_object_path(text)) return std::nullopt;
    return std::string(text);
}

// Reads busctl's form of an object path array, a count and then the quoted paths: ao 2 "/a" "/b"
// gives two paths, and ao 0 gives an empty list, which is a valid answer and not a failure.
std::optional<std::vector<std::string>> parse_object_path_list_answer(std::string_view output) {
    std::string_view text = trim_white_space(output);
    if (!text.starts_with("ao ")) return std::nullopt;
    text.remove_prefix(3);
    std::size_t count = 0;
    std::size_t digits = 0;
    // Stopping after six digits keeps count from overflowing. A seventh digit is then met where a
    // space is required, so the answer is refused.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 6) {
        count = count * 10 + static_cast<std::size_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || (digits < text.size() && text[digits] != ' ')) return std::nullopt;
    text.remove_prefix(digits);
    std::vector<std::string> paths;
    while (!text.empty()) {
        // Each round consumes one space, an opening quote, a path and its closing quote, so any
        // other separator or trailing text refuses the whole answer.
        if (!text.starts_with(" \"")) return std::nullopt;
        text.remove_prefix(2);
        const auto end = text.find('"');
        if (end == std::string_view::npos || !valid_object_path(text.substr(0, end))) return std::nullopt;
        paths.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // The announced count must match the paths read, so a list cut off between two entries is not
    // taken for a complete one.
    if (paths.size() != count) return std::nullopt;
    return paths;
}

// Matches fragments of the reason from top to bottom, and the first hit wins. The tests are
// case-sensitive, so their order and exact spelling both matter when one is added.
std::string checkpoint_failure_clause(std::string_view reason) {
    // busctl's own lines (sd-bus and NetworkManager's D-Bus errors), as they
    // come in the C.UTF-8 locale.
    if (contains(reason, "already included in checkpoint"))
        return "the device is already held by another NetworkManager checkpoint (a change made elsewhere that "
               "waits to be kept or rolled back)";
    // Needs both fragments, because "does not exist" also occurs in the message about a missing
    // bus name, which is handled further down as NetworkManager not running.
    if ((contains(reason, "checkpoint") && contains(reason, "does not exist")) ||
        (contains(reason, "Unknown object") && contains(reason, "/Checkpoint/")))
        return std::string(checkpoint_gone);
    if (contains(reason, "No device found")) return "NetworkManager does not know the device";
    if (contains(reason, "Failed to connect to bus") || contains(reason, "Failed to set address"))
        return "the system bus cannot be reached";
    if (contains(reason, "was not provided by any .service files") || contains(reason, "has no owner") ||
        contains(reason, "ServiceUnknown") || contains(reason, "NameHasNoOwner") ||
        (contains(reason, "Name \"org.freedesktop.NetworkManager\"") && contains(reason, "does not exist")))
        return std::string(nm_not_running);
    if (contains(reason, "timed out") || contains(reason, "Timeout") || contains(reason, "No reply"))
        return "NetworkManager did not answer in time";
    // The first letters are left off so that "Not authorized" and "not authorized" both match, and
    // likewise for "Permission denied".
    if (contains(reason, "Access denied") || contains(reason, "ot authorized") || contains(reason, "ermission denied"))
        return "NetworkManager did not allow this service to do it";
    if (contains(reason, "could not be run")) return "busctl, which asks NetworkManager, could not be run";
    return "NetworkManager refused it (its reason is in the service's log)";
}

Result<std::string> device_object_path(const std::string& iface) {
    return call_for_path("GetDeviceByIpIface", {"s", iface});
}

// Reads the property from the checkpoint's own object, not from the main one. When busctl reports
// that object as unknown, the failure comes out as checkpoint_gone. The strings returned are
// device object paths, comparable with device_object_path's result and not with interface names.
Result<std::vector<std::string>> checkpoint_devices(const std::string& path) {
    const auto out = run_busctl({"--system", "--auto-start=no", std::string(list_time_limit), "get-property",
                                 std::string(nm_service), path, std::string(nm_service) + ".Checkpoint", "Devices"});
    if (!out) return out.error();
    auto devices = parse_object_path_list_answer(*out);
    if (!devices) {
        log_err("[Error] busctl: unexpected answer to Devices: " + log_value(*out));
        return fail(std::string(unexpected_answer));
    }
    return std::move(*devices);
}

// CheckpointCreate takes device paths, so the interface name is resolved first, and a failure
// there is returned before any checkpoint is requested. In the signature aouu, "1" is the length
// of the path array, followed by that one path, the seconds until NetworkManager rolls back by
// itself, and the flags. On success the result is the new checkpoint's path.
Result<std::string> create_checkpoint(const std::string& device, unsigned seconds) {
    auto device_path = device_object_path(device);
    if (!device_path) return device_path;
    // Flags 0: no other checkpoint may hold the device, so two changes can
    // never roll back over each other.
    return call_for_path("CheckpointCreate", {"aouu", "1", *device_path, std::to_string(seconds), "0"});
}

// Ends the checkpoint and leaves the current network settings in force, which also cancels its
// timed rollback.
Result<> destroy_checkpoint(const std::string& path) { return call("CheckpointDestroy", {"o", path}); }

// Restores the state saved when the checkpoint was created, without waiting for its time to run
// out.
Result<> roll_back_checkpoint(const std::string& path) { return call("CheckpointRollback", {"o", path}); }

// An empty list means NetworkManager answered that there are no checkpoints; when it could not be
// asked, the result is a failure. Callers must keep the two apart before treating a checkpoint as
// ended.
Result<std::vector<std::string>> list_checkpoints() {
    // Not auto-started: asking must never start a NetworkManager that was
    // stopped on purpose.
    const auto out =
        run_busctl({"--system", "--auto-start=no", std::string(list_time_limit), "get-property",
                    std::string(nm_service), std::string(nm_path), std::string(nm_service), "Checkpoints"});
    if (!out) return out.error();
    auto paths = parse_object_path_list_answer(*out);
    if (!paths) {
        log_err("[Error] busctl: unexpected answer to Checkpoints: " + log_value(*out));
        return fail(std::string(unexpected_answer));
    }
    return std::move(*paths);
}

}  // namespace kvm
