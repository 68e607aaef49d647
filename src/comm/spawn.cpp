#include "comm/spawn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

namespace kvm {
namespace {

/// A pipe whose ends are closed on exec and numbered above 2, so that the
/// child's 0/1/2 set-up can never overwrite one end with another.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (UniqueFd* end : {&read_end, &write_end}) {
        if (end->get() <= STDERR_FILENO) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) return false;
            end->reset(moved);
        }
    }
    return true;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    ~SpawnAttr() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

/// The file `program` names, found the way the shell finds a command: a name
/// with a slash as it is, any other in the folders of PATH (the service's own,
/// or the system's default when it has none) in order, the first regular file
/// that may be executed. Looked up here rather than by posix_spawnp so that a
/// program that is not there is never started: under an emulated fork
/// (qemu-user) the failed exec is not reported back and would look like a
/// program that ran and ended with status 127.
std::optional<std::string> find_program(const std::string& program) {
    const auto runnable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return runnable(program) ? std::optional(program) : std::nullopt;
    const char* path_var = ::getenv("PATH");
    std::string_view folders = path_var ? path_var : "/bin:/usr/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // An empty entry is the current folder, as for the shell.
        std::string candidate = folder.empty() ? program : std::string(folder) + "/" + program;
        if (runnable(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

/// The service's environment for a child, but with LC_ALL=C.UTF-8 and without
/// LANGUAGE: the service reads what its host programs print, and a
/// translated nmcli ("100（已连接）") or dpkg would read as something else;
/// and in the plain C locale nmcli prints every character beyond ASCII as
/// "?" (a profile named "有线连接 1" would read "???? 1"). Everything else
/// passes unchanged.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view var = *entry;
        if (var.starts_with("LC_ALL=") || var.starts_with("LANGUAGE=")) continue;
        env.emplace_back(var);
    }
    env.emplace_back("LC_ALL=C.UTF-8");
    return env;
}

/// The children of run_process that have not been waited for yet, so that a
/// stopping service can end them. Each child leads a process group of its
/// own, whose id is its pid: a signal to the group also reaches what the
/// child started (a shell's `sleep`), which would otherwise keep the output
/// pipes open after the child itself had gone.
struct Children {
    std::mutex mutex;
    std::condition_variable refusing;
    std::unordered_set<pid_t> groups;
    bool refused = false;
};

Children& children() {
    static Children* all = new Children;  // never destroyed: threads may still end children at exit
    return *all;
}

bool starts_refused() {
    std::lock_guard lock(children().mutex);
    return children().refused;
}

/// Lists a child just started; one started while new starts became refused
/// is ended at once, as it would have been had it started a moment earlier.
void add_child(pid_t pid) {
    std::lock_guard lock(children().mutex);
    children().groups.insert(pid);
    if (children().refused) signal_child(pid, SIGTERM);
}

}  // namespace

void signal_child(pid_t pid, int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

std::size_t signal_running_processes(int sig) {
    std::lock_guard lock(children().mutex);
    for (pid_t group : children().groups) signal_child(group, sig);
    return children().groups.size();
}

void end_running_processes(std::chrono::milliseconds kill_after) {
    if (signal_running_processes(SIGTERM) == 0) return;
    const auto until = std::chrono::steady_clock::now() + kill_after;
    while (signal_running_processes(0) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    signal_running_processes(SIGKILL);
}

void refuse_new_processes() {
    {
        std::lock_guard lock(children().mutex);
        children().refused = true;
    }
    children().refusing.notify_all();
}

bool new_processes_refused() { return starts_refused(); }

bool new_processes_refused_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(children().mutex);
    return children().refusing.wait_for(lock, wait, [] { return children().refused; });
}

std::string not_started_when_stopping(const std::string& program) {
    return program + " was not started: the service is stopping";
}

std::string ran_too_long(const std::string& program, std::chrono::milliseconds limit) {
    const auto seconds = (limit.count() + 999) / 1000;
    return program + " did not finish within " + std::to_string(seconds) + " s and was ended";
}

Result<StartedChild> start_child(const std::string& program, const std::vector<std::string>& args,
                                 SpawnOptions options) {
    const auto not_started = [&program] { return fail(could_not_run(program)); };

    // The operating system takes NUL-terminated texts: a NUL inside one
    // would silently cut it short.
    if (holds_nul(program)) return not_started();
    for (const auto& arg : args) {
        if (holds_nul(arg)) return not_started();
    }
    if (starts_refused()) return fail(not_started_when_stopping(program));

    const std::optional<std::string> file = find_program(program);
    if (!file) return not_started();

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    StartedChild child;
    UniqueFd out_write, err_write;
    if (!make_pipe(child.out, out_write) || !make_pipe(child.err, err_write)) return not_started();

    FileActions actions;
    if (!actions.ok() ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO) != 0 ||
        // Nothing else of the service's: a program that outlives it must not
        // hold its listening socket or its clients' connections.
        ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
        return not_started();
    }

    // The child starts with no blocked signals (but SIGTERM when asked) and
    // default dispositions, not with whatever the server's threads have
    // blocked or ignored, and leads a process group of its own (see
    // Children).
    SpawnAttr attr;
    sigset_t blocked;
    sigset_t all_signals;
    sigemptyset(&blocked);
    if (options.sigterm_blocked) sigaddset(&blocked, SIGTERM);
    sigfillset(&all_signals);
    if (!attr.ok() ||
        ::posix_spawnattr_setflags(attr.get(),
                                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) != 0 ||
        ::posix_spawnattr_setpgroup(attr.get(), 0) != 0 || ::posix_spawnattr_setsigmask(attr.get(), &blocked) != 0 ||
        ::posix_spawnattr_setsigdefault(attr.get(), &all_signals) != 0) {
        return not_started();
    }

    std::vector<std::string> env_texts = child_environment();
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& var : env_texts) envp.push_back(var.data());
    envp.push_back(nullptr);

    const int spawned = ::posix_spawn(&child.pid, file->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    // Only the child may hold the write ends, or end of file never comes.
    out_write.reset();
    err_write.reset();
    if (spawned != 0) return not_started();
    add_child(child.pid);
    return child;
}

bool reap_child(pid_t pid, bool wait, std::optional<int>& status) {
    // The child is left unreaped until it is unlisted, so that its pid (its
    // group's id) can't be reused while it is still listed.
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    int waited;
    while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, options)) < 0 && errno == EINTR) {
    }
    if (waited == 0 && info.si_pid == 0) return false;  // still running (only without `wait`)
    {
        std::lock_guard lock(children().mutex);
        children().groups.erase(pid);
    }
    int raw = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    status = reaped == pid ? std::optional<int>(raw) : std::nullopt;
    return true;
}

ReadStep read_some(int fd, std::string& sink, bool& overflowed) {
    std::array<char, 65536> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN ? ReadStep::more : ReadStep::failed;
    if (n == 0) return ReadStep::end;
    const std::size_t room = output_limit - std::min(sink.size(), output_limit);
    const auto got = static_cast<std::size_t>(n);
    if (got > room) overflowed = true;
    if (sink.empty() && room > 0) sink.reserve(std::min(output_limit, std::max<std::size_t>(got, 4096)));
    sink.append(buf.data(), std::min(got, room));
    return ReadStep::more;
}

std::string could_not_run(const std::string& program) { return program + " could not be run"; }

std::string output_past_limit(const std::string& program, bool out) {
    return program + " wrote more than " + std::to_string(output_limit / (1024 * 1024)) + " MiB to its " +
           (out ? "standard output" : "standard error") + "; the rest was dropped";
}

}  // namespace kvm
