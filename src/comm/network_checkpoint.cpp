#include "comm/network_checkpoint.h"

#include "comm/run_command.h"
#include "base/utf8.h"

#include <vector>

namespace kvm {
namespace {

constexpr std::string_view nm_service = "org.freedesktop.NetworkManager";
constexpr std::string_view nm_path = "/org/freedesktop/NetworkManager";

/// busctl calling a method of NetworkManager's main object with a signature
/// and arguments, each one argument of busctl.
std::vector<std::string> nm_call(std::string_view method, std::vector<std::string> typed_args) {
    std::vector<std::string> args = {
        "--system",         "call", std::string(nm_service), std::string(nm_path), std::string(nm_service),
        std::string(method)};
    for (auto& arg : typed_args) args.push_back(std::move(arg));
    return args;
}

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

/// Runs a method that returns one object path.
Result<std::string> call_for_path(std::string_view method, std::vector<std::string> typed_args) {
    const auto out = run_for_effect("busctl", nm_call(method, std::move(typed_args)));
    if (!out) return out.error();
    auto path = parse_object_path_answer(*out);
    if (!path) return fail("busctl: unexpected answer to " + std::string(method));
    return std::move(*path);
}

/// Runs a method that returns nothing.
Result<> call(std::string_view method, std::vector<std::string> typed_args) {
    const auto out = run_for_effect("busctl", nm_call(method, std::move(typed_args)));
    if (!out) return out.error();
    return {};
}

}  // namespace

std::optional<std::string> parse_object_path_answer(std::string_view output) {
    std::string_view text = trim_white_space(output);
    if (!text.starts_with("o \"") || !text.ends_with('"') || text.size() < 4) return std::nullopt;
    text = text.substr(3, text.size() - 4);
    if (!valid_object_path(text)) return std::nullopt;
    return std::string(text);
}

Result<std::string> create_checkpoint(const std::string& device, unsigned seconds) {
    auto device_path = call_for_path("GetDeviceByIpIface", {"s", device});
    if (!device_path) return device_path;
    // Flags 0: no other checkpoint may hold the device, so two changes can
    // never roll back over each other.
    return call_for_path("CheckpointCreate", {"aouu", "1", *device_path, std::to_string(seconds), "0"});
}

Result<> destroy_checkpoint(const std::string& path) { return call("CheckpointDestroy", {"o", path}); }

Result<> roll_back_checkpoint(const std::string& path) { return call("CheckpointRollback", {"o", path}); }

}  // namespace kvm
