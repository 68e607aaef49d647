/*
 * Drives one service process from end-to-end tests and talks to it over loopback TCP. A Service
 * spawns the binary with its output sent to log files in a scratch folder, waits until that very
 * process listens on port 8100, and later signals and reaps it. The HTTP and raw byte helpers run
 * one asynchronous operation at a time on a private io_context, so that a deadline applies; when a
 * step fails, finish() adds a report on the registered services to the exception. Further helpers
 * read string literals out of page scripts and edit the simulated controller's files under
 * KT_SIM_STATE.
 */
#include "e2e_harness.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

// POSIX leaves this declaration to the program. spawn() hands it on unchanged, so a child sees the
// environment of the test process.
extern char** environ;

namespace kvm::e2e {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Throws when the file cannot be opened. For an empty file the stream insertion sets failbit on
// the string stream, but str() still returns the empty string, so emptiness is not an error.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Exit code, or minus the signal number, from a waitpid status.
int decode_status(int wait_status) {
    // An exit with code 3 gives 3, and death by SIGKILL gives -9, so the sign tells the two apart.
    // The minimum int stands for a status that is neither and cannot collide with them.
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return std::numeric_limits<int>::min();
}

/// A fresh folder under $TMPDIR (or /tmp).
std::filesystem::path make_scratch() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
    // string must be writable, and afterwards it holds the real folder name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvm-e2e-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

/// Starts `argv[0]` (a path) with stdin from /dev/null, stdout and stderr to
/// the given files (or inherited when empty), in `dir` (or the current folder
/// when empty), with default signal handling and an empty signal mask.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir, const std::filesystem::path& out,
            const std::filesystem::path& err, int output_fd = -1) {
    // File actions run in the child in the order they are added. The log files are opened before
    // the change of folder, so relative log paths refer to the parent's current folder, while a
    // relative argv[0] is looked up from `dir`.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A given descriptor takes both outputs and the two paths are then ignored. The copies made by
    // dup2 do not carry close-on-exec, so they survive the exec even when output_fd itself has
    // that flag.
    if (output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    } else {
        if (!out.empty())
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!err.empty())
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    // Blocked and ignored signals would otherwise pass through exec to the child. Resetting both
    // makes the effect of a signal sent by stop() independent of how the test runner was started.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow the strings of `argv`, which outlive the call, and the list must end in
    // a null pointer. At least one element is required because args[0] is the program path;
    // posix_spawn does no PATH search.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so the exception is built from rc and not from
    // errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    return pid;
}

/// Whether a TCP connection to 127.0.0.1:`port` is accepted right now.
bool port_accepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// Whether process `pid` holds a TCP socket listening on `port` (IPv4 or
/// IPv6), so that a listener of another process is never taken for its own.
bool listens_on(pid_t pid, unsigned short port) {
    // Works in two steps: collect the inodes of all listening sockets on the port, then look for
    // one of them among the process's open descriptors, whose links read like socket:[12345].
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column heads
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // The port is the hexadecimal part after the last colon: a local address ending in
            // :1FA4 is port 8100.
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    // With an error code the iterator becomes the end iterator when the folder cannot be opened,
    // so a vanished process yields false. A descriptor closed during the scan gives an empty link
    // target, which matches nothing.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        for (const auto& inode : inodes)
            if (target == inode) return true;
    }
    return false;
}

// The services of this test process that are alive, to tell of when a
// request fails.
std::mutex services_mutex;
// Non-owning pointers, guarded by services_mutex. finish() calls report() with that mutex held, so
// report() must not lock it.
std::vector<const Service*> live_services;

/// Runs the pending asynchronous operation of `ioc` to its end; throws when
/// it failed, saying how long after `began` and what became of the service.
void finish(asio::io_context& ioc, const beast::error_code& ec, std::string_view what, Clock::time_point began) {
    // run() returns once the handler has been called, and only then does `ec`, a reference to the
    // caller's variable, hold the result. Without restart() the stopped context would return at
    // once from the next run().
    ioc.run();
    ioc.restart();
    if (!ec) return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::string message = std::string(what) + ": " + ec.message() + " after " + std::to_string(took.count()) + " ms";
    std::lock_guard lock(services_mutex);
    for (const Service* service : live_services) message += "; " + service->report();
    throw std::runtime_error(message);
}

// Folds ASCII letters only and ignores the locale, which suits HTTP field names.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return true;
    return false;
}

// Expects a code point of at most 0x10FFFF, which take_unicode() and two-digit escapes ensure. For
// example, 0x20AC takes the three-byte branch and becomes E2 82 AC, and 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Reads exactly `digits` hex digits at `pos` (advancing it).
std::uint32_t take_hex(std::string_view text, std::size_t& pos, std::size_t digits) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++pos) {
        // Running off the end of the text is treated like a bad digit, so a truncated escape
        // throws instead of reading past the view.
        const int v = pos < text.size() ? hex_value(text[pos]) : -1;
        if (v < 0) throw std::runtime_error("malformed hex escape in script string");
        value = value * 16 + static_cast<std::uint32_t>(v);
    }
    return value;
}

/// Decodes \u escapes at `pos` (just after the "u"), joining surrogate pairs.
std::uint32_t take_unicode(std::string_view text, std::size_t& pos) {
    if (pos < text.size() && text[pos] == '{') {
        // `pos` is at the opening brace here, so a distance of 1 means no digits and one above 7
        // means more than six. For {1F600} the distance is 6, and after stepping over the brace
        // five digits are read.
        const auto close = text.find('}', pos);
        if (close == std::string_view::npos || close == pos + 1 || close - pos > 7)
            throw std::runtime_error("malformed \\u{...} escape in script string");
        ++pos;
        const auto cp = take_hex(text, pos, close - pos);
        ++pos;
        if (cp > 0x10FFFF) throw std::runtime_error("\\u{...} escape beyond U+10FFFF");
        return cp;
    }
    std::uint32_t cp = take_hex(text, pos, 4);
    // A high surrogate followed by a low one forms a single code point: D83D and DE00 give 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600. The second escape is read through `next`, so if it is no
    // low surrogate `pos` stays in front of it and the caller decodes it separately.
    if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(pos, 2) == "\\u") {
        std::size_t next = pos + 2;
        const auto low = take_hex(text, next, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos = next;
        }
    }
    return cp;
}

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

}  // namespace

std::filesystem::path source_dir() { return KVM_SOURCE_DIR; }
std::filesystem::path service_binary() { return KVM_SERVICE_BINARY; }

// Splits on whitespace without any quoting, so a path containing a space becomes two words. An
// unset or blank variable gives an empty list, and the service is then started directly.
std::vector<std::string> emulator_prefix() {
    std::vector<std::string> words;
    const char* value = std::getenv("KVM_TEST_EMULATOR");
    std::istringstream in(value ? value : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::chrono::milliseconds patience(std::chrono::milliseconds limit) {
    // Evaluated once, at the first call; later changes to the variable have no effect here. Under
    // an emulator a limit of 500 ms becomes 2000 ms.
    static const bool emulated = !emulator_prefix().empty();
    return emulated ? 4 * limit : limit;
}

// --- Service -------------------------------------------------------------------

Service::Service() : Service(Options{}) {}

Service::Service(Options options) {
    scratch_ = make_scratch();
    // The default folder lies inside the scratch folder and goes away with it. A folder given by
    // the caller is created if needed, but is not itself a target of the cleanup.
    workdir_ = options.workdir.empty() ? scratch_ / "work" : options.workdir;
    std::filesystem::create_directories(workdir_);
    out_path_ = scratch_ / "stdout.log";
    err_path_ = scratch_ / "stderr.log";
    auto argv = emulator_prefix();
    argv.push_back(service_binary().string());
    // The callback finds both log files already present. spawn() later opens the same paths with
    // O_TRUNC, which empties a file without replacing it, so a handle the callback has opened
    // still refers to the file being written.
    if (options.before_start) {
        std::ofstream(out_path_).flush();
        std::ofstream(err_path_).flush();
        options.before_start(out_path_, err_path_);
    }
    if (options.output_reader_gone) {
        // Both outputs go to a pipe nobody reads: every write to it fails.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        ::close(fds[0]);
        // The parent has to close its write end on both paths, or the descriptor would leak into
        // the rest of the test run.
        try {
            pid_ = spawn(argv, workdir_, out_path_, err_path_, fds[1]);
        } catch (...) {
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
    } else {
        pid_ = spawn(argv, workdir_, out_path_, err_path_);
    }
    {
        std::lock_guard lock(services_mutex);
        live_services.push_back(this);
    }
    if (!options.wait_until_ready) return;

    const auto deadline = Clock::now() + options.ready_timeout;
    // Ownership is tested before connecting, so another process already on port 8100 cannot make
    // this service look ready. Both tests must pass in the same round.
    while (!listens_on(pid_, 8100) || !port_accepts(8100)) {
        std::string problem;
        if (!running())
            problem = "the service ended (status " + std::to_string(*status_) + ") before accepting connections";
        else if (Clock::now() > deadline) problem = "the service did not accept connections on port 8100 in time";
        if (!problem.empty()) {
            // Standard error is read before shut_down() deletes the folder holding it. The
            // explicit call is needed because the destructor does not run for an object whose
            // constructor throws.
            const auto stderr_text = err();
            shut_down();
            throw std::runtime_error(problem + "; its standard error:\n" + stderr_text);
        }
        std::this_thread::sleep_for(20ms);
    }
}

Service::~Service() {
    {
        // Deregistering comes first: a request failing on another thread then no longer asks for a
        // report from an object whose process and logs are being removed.
        std::lock_guard lock(services_mutex);
        std::erase(live_services, this);
    }
    shut_down();
}

std::string Service::report() const {
    std::string state;
    // Zeroed on purpose: with WNOHANG, waitid also succeeds when nothing has changed, and an
    // si_pid still at 0 is what marks the process as running.
    siginfo_t info{};
    // Looked at without reaping it: the test's own thread may wait for it.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        state = "the service (pid " + std::to_string(pid_) + ") has ended";
    } else if (info.si_pid == 0) {
        state = "the service (pid " + std::to_string(pid_) + ") is still running";
    } else if (info.si_code == CLD_EXITED) {
        state = "the service (pid " + std::to_string(pid_) + ") exited with status " + std::to_string(info.si_status);
    } else {
        state = "the service (pid " + std::to_string(pid_) + ") was ended by signal " + std::to_string(info.si_status) +
                " (" + ::strsignal(info.si_status) + ")";
    }
    // The last lines of its standard error.
    std::string text;
    // The report is extra detail for another failure, so an unreadable log just counts as empty
    // instead of replacing the original error.
    try {
        text = read_whole(err_path_);
    } catch (const std::exception&) {
    }
    std::vector<std::string_view> lines;
    // Each view points into `text`, which must stay unchanged while they are used. A final newline
    // produces no extra empty line, and a last line without one is still kept.
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string tail;
    // Keeps at most 16 lines: with 20 lines the loop starts at index 4, with 16 or fewer at 0.
    for (std::size_t i = lines.size() > 16 ? lines.size() - 16 : 0; i < lines.size(); ++i)
        tail.append(lines[i]).append("\n");
    return state + (tail.empty() ? ", its standard error empty" : ", its standard error ending:\n" + tail);
}

void Service::shut_down() {
    // Can be called repeatedly: a stored status prevents a second kill, and a cleared scratch_ a
    // second removal. The pid must be positive, since kill() treats 0 and negative values as
    // groups of processes.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int ws = 0;
        while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
        }
        reap(ws);
    }
    // The mere presence of the variable, even with an empty value, keeps the logs for inspection.
    if (!scratch_.empty() && !std::getenv("KVM_E2E_KEEP")) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
        scratch_.clear();
    }
}

std::string Service::out() const { return read_whole(out_path_); }
std::string Service::err() const { return read_whole(err_path_); }

// Once a child has been waited for, the system may reuse its pid. A set status_ is the mark that
// pid_ must no longer be signalled or waited on.
void Service::reap(int wait_status) { status_ = decode_status(wait_status); }

// Not a plain query: it collects the child if it has ended and stores the result, so after a false
// return status_ holds a value. Callers rely on that when they dereference it.
bool Service::running() {
    if (status_) return false;
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
        reap(ws);
        return false;
    }
    return true;
}

// Polls running() at least once, even with a zero timeout. An empty result means time ran out, and
// the process is left as it is.
std::optional<int> Service::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

// A service that has already ended gets no signal and its stored status is returned. One that
// outlasts the timeout is killed, and the result is then normally -9.
int Service::stop(int sig, std::chrono::milliseconds timeout) {
    if (!running()) return *status_;
    ::kill(pid_, sig);
    if (auto status = wait_exit(timeout)) return *status;
    ::kill(pid_, SIGKILL);
    return *wait_exit(24h);
}

// --- HTTP ----------------------------------------------------------------------

std::optional<std::string> HttpReply::header(std::string_view name) const {
    // Names match without regard to case and the first match wins; for a repeated field the rest
    // must be read from `headers`.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

HttpReply http(std::string_view method, std::string_view target, std::string_view body, const Headers& headers,
               std::chrono::milliseconds timeout, unsigned short port) {
    const auto began = Clock::now();
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    // Set once and never renewed, so connect, write and read share one time budget. Beast applies
    // it to asynchronous operations only, which is why this blocking function uses them.
    stream.expires_after(timeout);
    beast::error_code ec;
    auto done = [&ec](beast::error_code e, auto&&...) { ec = e; };

    stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), done);
    finish(ioc, ec, "connect", began);

    bhttp::request<bhttp::string_body> req;
    const auto verb = bhttp::string_to_verb(method);
    // A method unknown to Beast is sent exactly as given, which lets tests try invented ones.
    if (verb == bhttp::verb::unknown) req.method_string(method);
    else req.method(verb);
    req.target(target);
    req.version(11);
    // insert() keeps repeated names as separate fields, whereas set() would replace them. The
    // defaults below are added only for names the caller left out, so a test can send its own Host
    // or a Content-Length that disagrees with the body.
    for (const auto& [name, value] : headers) req.insert(name, value);
    if (!has_header(headers, "Host")) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    if (!has_header(headers, "Connection")) req.set(bhttp::field::connection, "close");
    req.body() = std::string(body);
    if (!body.empty() && !has_header(headers, "Content-Length") && !has_header(headers, "Transfer-Encoding"))
        req.content_length(body.size());
    bhttp::async_write(stream, req, done);
    finish(ioc, ec, "write request", began);

    bhttp::response_parser<bhttp::string_body> parser;
    // The parser's built-in body limit would turn a large answer into an error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for bytes that do not come.
    if (iequals(method, "HEAD")) parser.skip(true);
    beast::flat_buffer buffer;
    bhttp::async_read(stream, buffer, parser, done);
    finish(ioc, ec, "read answer", began);

    HttpReply reply;
    const auto& res = parser.get();
    reply.status = res.result_int();
    for (const auto& field : res) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = res.body();
    // The peer may have closed already, and a failed shutdown says nothing about the answer in
    // hand, so its error is dropped.
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    return reply;
}

// Sends the bytes unaltered and collects whatever comes back until the stream ends or the time is
// up. Only a failed connect throws; how the reading ended is told through `closed`, which may be
// null.
std::string raw_exchange(std::string_view bytes, std::chrono::milliseconds timeout, bool* closed, unsigned short port) {
    const auto began = Clock::now();
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    beast::error_code ec;
    stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&ec](beast::error_code e) { ec = e; });
    finish(ioc, ec, "connect", began);

    // A server that closes early may refuse part of the bytes; what it sent
    // before is still read below.
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                      [&ec](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
    ioc.restart();

    std::string received;
    std::array<char, 16384> chunk{};
    bool ended_by_server = false;
    // Reads until the first error, since the end of the stream is reported as one too. An error
    // other than the timeout, such as end of file or a reset, counts as the server having closed.
    for (;;) {
        std::size_t n = 0;
        stream.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t got) {
            ec = e;
            n = got;
        });
        ioc.run();
        ioc.restart();
        received.append(chunk.data(), n);
        if (!ec) continue;
        ended_by_server = ec != beast::error::timeout;
        break;
    }
    if (closed) *closed = ended_by_server;
    return received;
}

// --- page script strings ----------------------------------------------------------

std::string script_string(std::string_view page, std::string_view name) {
    // Searches for `name` as a whole identifier followed by = and a quoted literal, and decodes
    // the first such literal to UTF-8. Looking for key passes over mykey, key2 and key == 'x', and
    // key = 'a\x41' yields aA. Occurrences that do not fit are skipped, but a malformed literal
    // throws.
    for (std::size_t at = page.find(name); at != std::string_view::npos; at = page.find(name, at + 1)) {
        if (at > 0 && is_ident_char(page[at - 1])) continue;
        std::size_t pos = at + name.size();
        if (pos < page.size() && is_ident_char(page[pos])) continue;
        while (pos < page.size() && (page[pos] == ' ' || page[pos] == '\t')) ++pos;
        if (pos >= page.size() || page[pos] != '=' || page.substr(pos, 2) == "==") continue;
        ++pos;
        while (pos < page.size() && (page[pos] == ' ' || page[pos] == '\t')) ++pos;
        if (pos >= page.size() || (page[pos] != '\'' && page[pos] != '"')) continue;

        const char quote = page[pos++];
        std::string value;
        for (;;) {
            // Only an unescaped line end reaches this test; one after a backslash is consumed by
            // the switch below and adds nothing to the value.
            if (pos >= page.size() || page[pos] == '\n' || page[pos] == '\r')
                throw std::runtime_error("script string " + std::string(name) + " is not closed on its line");
            const char c = page[pos++];
            if (c == quote) return value;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (pos >= page.size()) throw std::runtime_error("script string ends in a backslash");
            const char e = page[pos++];
            switch (e) {
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 't': value += '\t'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case 'v': value += '\v'; break;
                case '0': value += '\0'; break;
                case 'x': append_utf8(value, take_hex(page, pos, 2)); break;
                case 'u': append_utf8(value, take_unicode(page, pos)); break;
                case '\r':  // line continuation
                    // CR LF is one line end, so the LF is consumed as well; left in place it would
                    // be taken for an unclosed string.
                    if (pos < page.size() && page[pos] == '\n') ++pos;
                    break;
                case '\n': break;
                default: value += e;  // \\ \' \" and any other character stand for themselves
            }
        }
    }
    throw std::runtime_error("no script string is assigned to " + std::string(name));
}

// --- simulated controller state -------------------------------------------------------

namespace sim {

std::filesystem::path state_dir() {
    const char* dir = std::getenv("KT_SIM_STATE");
    if (!dir || !*dir) throw std::runtime_error("KT_SIM_STATE is not set: not running under sim/enter");
    return dir;
}

// Each non-blank line of the log must be a JSON array of strings, one per recorded call, returned
// in file order. Any other JSON shape makes as_array() or as_string() throw.
std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> result;
    std::istringstream lines(read_whole(state_dir() / "calls.log"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const auto value = boost::json::parse(line);
        std::vector<std::string> argv;
        for (const auto& element : value.as_array()) argv.emplace_back(element.as_string());
        result.push_back(std::move(argv));
    }
    return result;
}

// Empties the log instead of deleting it, so that a following calls() returns an empty list and
// does not fail on a missing file.
void clear_calls() { write_file("calls.log", ""); }

void write_file(const std::filesystem::path& relpath, std::string_view content) {
    const auto path = state_dir() / relpath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // One check covers everything: a stream that failed to open or to write stays failed through
    // the flush, which also forces buffered bytes out before success is assumed.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& relpath) { return read_whole(state_dir() / relpath); }

// Rewrites the whole file, which must already exist, as lines of key=value. Only the first line
// for the key changes, and a missing key is appended: setting a to 5 in a=1, ab=2 gives a=5, ab=2.
void set_value(const std::filesystem::path& relpath, std::string_view key, std::string_view value) {
    std::istringstream lines(read_file(relpath));
    std::string text;
    std::string line;
    bool replaced = false;
    while (std::getline(lines, line)) {
        // The character after the key must be =, otherwise a key that is a prefix of another would
        // overwrite the wrong line.
        if (!replaced && line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
            line = std::string(key) + "=" + std::string(value);
            replaced = true;
        }
        text += line + "\n";
    }
    if (!replaced) text += std::string(key) + "=" + std::string(value) + "\n";
    write_file(relpath, text);
}

// A file that does not exist is no error; other failures throw.
void remove_file(const std::filesystem::path& relpath) { std::filesystem::remove(state_dir() / relpath); }

void reset() {
    // The empty paths let the script inherit the test's folder and output, so its messages appear
    // in the test log. The wait has no time limit, and death by a signal fails the zero check just
    // as a nonzero exit does.
    const pid_t pid =
        spawn({(source_dir() / "sim" / "state-init").string(), "--reset", state_dir().string()}, {}, {}, {});
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (decode_status(ws) != 0) throw std::runtime_error("sim/state-init --reset failed");
}

}  // namespace sim

}  // namespace kvm::e2e
