#pragma once
// Helpers for the host inspection tests: temporary folders, captured output
// streams, and fake host programs answering from fixture files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvm::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A fresh folder under TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kvm-comm-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Sends everything written to file descriptor `fd` (1 or 2) into a file
/// while it lives; text() gives what was written so far.
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd), file_(dir_.path() / "captured") {
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        const int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ < 0 || target < 0) throw std::runtime_error("cannot capture");
        ::dup2(target, fd_);
        ::close(target);
    }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;
    ~CapturedFd() { restore(); }
    std::string text() {
        std::fflush(nullptr);
        return read_file(file_);
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int fd_;
    TempDir dir_;
    fs::path file_;
    int saved_ = -1;
};

/// Fake host programs put first on PATH for its lifetime. Each fake records
/// its argument vector (element 0 is its own name) and answers from fixture
/// files chosen by the whole vector; a call without a fixture fails with
/// exit status 99.
class FakeHost {
public:
    explicit FakeHost(const std::vector<std::string>& programs) {
        const fs::path bin = dir_.path() / "bin";
        fs::create_directories(bin);
        fs::create_directories(dir_.path() / "fixtures");
        for (const auto& program : programs) {
            write_file(bin / program, script);
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        const std::string new_path = bin.string() + ":" + saved_path_;
        ::setenv("PATH", new_path.c_str(), 1);
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;
    ~FakeHost() { ::setenv("PATH", saved_path_.c_str(), 1); }

    /// What the fake answers to exactly `argv` (program name first).
    void answer(const std::vector<std::string>& argv, std::string_view out, std::string_view err = {}, int status = 0) {
        const fs::path base = dir_.path() / "fixtures" / key(argv);
        write_file(base.string() + ".out", out);
        write_file(base.string() + ".err", err);
        write_file(base.string() + ".status", std::to_string(status));
    }

    /// Makes the fake take `seconds` (a sleep(1) argument) before it answers
    /// exactly `argv`.
    void delay(const std::vector<std::string>& argv, std::string_view seconds) {
        write_file(dir_.path() / "fixtures" / (key(argv) + ".delay"), seconds);
    }

    /// Every argument vector the fakes were started with, in the order they
    /// were started.
    std::vector<std::vector<std::string>> calls() const {
        const std::string log = read_file(dir_.path() / "calls");
        std::vector<std::vector<std::string>> result;
        std::size_t pos = 0;
        const auto next = [&]() {
            const std::size_t end = log.find('\0', pos);
            if (end == std::string::npos) throw std::runtime_error("truncated call log");
            std::string piece = log.substr(pos, end - pos);
            pos = end + 1;
            return piece;
        };
        while (pos < log.size()) {
            const int count = std::stoi(next());
            std::vector<std::string> argv;
            for (int i = 0; i < count; ++i) argv.push_back(next());
            result.push_back(std::move(argv));
        }
        return result;
    }

private:
    static std::string key(const std::vector<std::string>& argv) {
        std::string k;
        for (const auto& a : argv) k += a + "|";
        return k;
    }

    static constexpr std::string_view script = R"SH(#!/bin/sh
here=$(dirname "$0")/..
prog=$(basename "$0")
# One write per call (cat of the whole record), so that calls made at the
# same time never interleave in the log.
{ printf '%d\0' $(($# + 1)); printf '%s\0' "$prog" "$@"; } > "$here/call.$$"
cat "$here/call.$$" >> "$here/calls"
rm -f "$here/call.$$"
f="$here/fixtures/$(printf '%s|' "$prog" "$@")"
[ -e "$f.delay" ] && sleep "$(cat "$f.delay")"
if [ -e "$f.status" ]; then
  cat "$f.err" >&2
  cat "$f.out"
  exit "$(cat "$f.status")"
fi
echo "fake $prog: no answer" >&2
exit 99
)SH";

    TempDir dir_;
    std::string saved_path_;
};

/// A test name made of `what`: letters and digits kept, the rest as '_'.
inline std::string case_name(std::string_view what) {
    std::string name;
    for (char c : what) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name.push_back(keep ? c : '_');
    }
    return name;
}

}  // namespace kvm::test
