#pragma once
// The start of a test program that runs its tests inside an environment made
// by a script (sim/enter, tests/real/enter): outside it, the program runs
// itself again as
//   SCRIPT OPTIONS... -- [EMULATOR WORDS...] <this program> ARGS...
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kvm {

/// Whether the arguments only list the tests (test discovery at build time)
/// or ask for help: neither needs the environment.
inline bool only_lists_or_helps(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--gtest_list_tests") || arg == "--help" || arg == "-h" || arg == "-?") return true;
    }
    return false;
}

/// Replaces this program with `script` and its options, then "--", the
/// words of `emulator` and this program with its own arguments. Returns only
/// when that failed, after a line on standard error that begins with `me`:
/// the exit status to end with (127).
inline int run_again_inside(const std::vector<std::string>& script, std::vector<std::string> emulator, const char* me,
                            int argc, char** argv) {
    // The path of this program itself: "/proc/self/exe" handed on would
    // name whichever program resolves it.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot find my own path: %s\n", me, ec.message().c_str());
        return 127;
    }
    std::vector<std::string> args = script;
    args.emplace_back("--");
    for (auto& word : emulator) args.push_back(std::move(word));
    args.push_back(self.string());
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(args[0].c_str(), cargs.data());
    std::fprintf(stderr, "%s: cannot run %s: %s\n", me, args[0].c_str(), std::strerror(errno));
    return 127;
}

}  // namespace kvm
