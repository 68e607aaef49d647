#include "comm/subprocess_set.h"

#include "comm/spawn.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>

namespace kvm {
namespace {

using Clock = std::chrono::steady_clock;

/// How long the output pipes of a program that has ended may stay open (held
/// by something it started) before what is left of its group is ended.
constexpr std::chrono::milliseconds pipe_grace{500};

/// Where the kernel can't tell a child's end through a descriptor, how often
/// a running child is asked whether it has ended.
constexpr std::chrono::milliseconds end_check_interval{50};

/// A descriptor that becomes readable when the child `pid` ends; none when
/// the kernel offers no such descriptor.
UniqueFd exit_watch(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

/// Whether the child `pid` has ended, leaving it unreaped.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    int waited;
    while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    // A child that can't be waited for any more is as good as ended.
    return waited < 0 || info.si_pid != 0;
}

}  // namespace

struct SubprocessSet::State {
    struct Waiting {
        std::string program;
        std::vector<std::string> args;
        SpawnOptions options;
        Child child;
    };

    struct Running {
        std::string program;
        pid_t pid = -1;
        UniqueFd out;
        UniqueFd err;
        UniqueFd exit_fd;  // readable once the child has ended, where the kernel offers it
        ProcessOutcome outcome;
        bool out_overflowed = false;
        bool err_overflowed = false;
        bool read_failed = false;
        bool ended = false;
        std::optional<Clock::time_point> time_end;  // when it is killed unless it has ended
        std::chrono::milliseconds time_limit{0};
        bool out_of_time = false;
        Clock::time_point grace_end;  // once ended: when its pipes are closed at the latest
        Child child;

        bool pipes_closed() const { return !out && !err; }
        void close_pipes() {
            out.reset();
            err.reset();
        }
    };

    std::size_t limit;
    Child next_child = 0;
    std::deque<Waiting> waiting;
    std::vector<Running> running;
    std::deque<Finished> finished;
    /// Whether the child next_finished() gave last still holds its place.
    bool holding_place = false;
    /// While it does, where in `waiting` the next child added goes.
    std::optional<std::size_t> insert_at;

    void start_waiting();
    void collect();
    void note_ended(Running& child);
    void finish_ended();
};

void SubprocessSet::State::start_waiting() {
    // A child that has ended keeps its place until it has been taken and
    // the caller asks for the next one, so that what the caller adds in
    // between takes it before any child waiting.
    while (running.size() + finished.size() + (holding_place ? 1 : 0) < limit && !waiting.empty()) {
        Waiting next = std::move(waiting.front());
        waiting.pop_front();
        if (insert_at && *insert_at > 0) --*insert_at;
        auto child = start_child(next.program, next.args, next.options);
        if (!child) {
            finished.push_back({next.child, child.error()});
            continue;
        }
        Running started;
        started.program = std::move(next.program);
        started.pid = child->pid;
        started.out = std::move(child->out);
        started.err = std::move(child->err);
        started.exit_fd = exit_watch(child->pid);
        started.child = next.child;
        if (next.options.time_limit.count() > 0) {
            started.time_limit = next.options.time_limit;
            started.time_end = Clock::now() + next.options.time_limit;
        }
        running.push_back(std::move(started));
    }
}

// The child has ended: its status is known now, and its pipes get a short
// grace for what it wrote last.
void SubprocessSet::State::note_ended(Running& child) {
    child.ended = true;
    child.exit_fd.reset();
    child.grace_end = Clock::now() + pipe_grace;
}

// Moves every child that has ended, and whose pipes have closed or whose
// grace is over, to `finished`. The child was left unreaped until now, so
// that its group's id can't be taken by another process meanwhile: what
// is left of its group (something it started that holds the pipes, or
// lingers without them) is ended before it is reaped.
void SubprocessSet::State::finish_ended() {
    const auto now = Clock::now();
    for (auto it = running.begin(); it != running.end();) {
        if (!it->ended || (!it->pipes_closed() && now < it->grace_end)) {
            ++it;
            continue;
        }
        it->close_pipes();
        signal_child(it->pid, SIGKILL);
        std::optional<int> status;
        reap_child(it->pid, true, status);
        if (it->out_of_time) {
            finished.push_back({it->child, fail(ran_too_long(it->program, it->time_limit))});
        } else if (it->read_failed || !status) {
            finished.push_back({it->child, fail(could_not_run(it->program))});
        } else if (it->out_overflowed || it->err_overflowed) {
            finished.push_back({it->child, fail(output_past_limit(it->program, it->out_overflowed))});
        } else {
            it->outcome.status = *status;
            finished.push_back({it->child, std::move(it->outcome)});
        }
        it = running.erase(it);
    }
}

// One round of the loop: waits until a pipe of a running child is ready, a
// child ends or a grace is over, reads what is there, and finishes the
// children that are done.
void SubprocessSet::State::collect() {
    enum class Kind { out, err, exit };
    std::vector<pollfd> fds;
    std::vector<std::pair<Running*, Kind>> owners;
    std::optional<Clock::time_point> wake;
    const auto wake_by = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    const auto now = Clock::now();
    for (auto& child : running) {
        if (child.out) {
            fds.push_back({child.out.get(), POLLIN, 0});
            owners.emplace_back(&child, Kind::out);
        }
        if (child.err) {
            fds.push_back({child.err.get(), POLLIN, 0});
            owners.emplace_back(&child, Kind::err);
        }
        if (!child.ended && !child.out_of_time && child.time_end) wake_by(*child.time_end);
        if (child.ended) {
            wake_by(child.grace_end);
        } else if (child.exit_fd) {
            fds.push_back({child.exit_fd.get(), POLLIN, 0});
            owners.emplace_back(&child, Kind::exit);
        } else {
            wake_by(now + end_check_interval);
        }
    }

    timespec pause{};
    if (wake) {
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now), std::chrono::nanoseconds(0));
        pause.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        pause.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    const int ready = ::ppoll(fds.data(), fds.size(), wake ? &pause : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) {
        // No pipe can be watched: every running child fails, and is reaped
        // once its closed pipes have ended it.
        for (auto& child : running) {
            child.read_failed = true;
            child.close_pipes();
            child.exit_fd.reset();
        }
    }
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& [child, kind] = owners[i];
        if (kind == Kind::exit) continue;  // looked at below
        UniqueFd& pipe = kind == Kind::err ? child->err : child->out;
        if (!pipe) continue;  // closed after a failed read of the other pipe
        const bool is_err = kind == Kind::err;
        switch (read_some(pipe.get(), is_err ? child->outcome.err : child->outcome.out,
                          is_err ? child->err_overflowed : child->out_overflowed)) {
            case ReadStep::more: break;
            case ReadStep::end: pipe.reset(); break;
            case ReadStep::failed:
                // The child must not stay blocked on a full pipe.
                child->read_failed = true;
                child->close_pipes();
                break;
        }
    }
    // Whether a child has ended is asked of the kernel, not read from its
    // pipes: one that has ended while something it started holds them is
    // done all the same.
    // A child past its time is killed with its group (SIGTERM may be
    // blocked, or ignored by a hung program); its end is then seen as any
    // other's.
    const auto after = Clock::now();
    for (auto& child : running) {
        if (!child.ended && !child.out_of_time && child.time_end && after >= *child.time_end) {
            child.out_of_time = true;
            signal_child(child.pid, SIGKILL);
        }
    }
    for (auto& child : running) {
        if (!child.ended && has_ended(child.pid)) note_ended(child);
    }
    finish_ended();
}

SubprocessSet::SubprocessSet(std::size_t limit) : state_(std::make_unique<State>()) {
    state_->limit = std::max<std::size_t>(limit, 1);
}

SubprocessSet::~SubprocessSet() {
    for (auto& child : state_->running) {
        child.close_pipes();
        signal_child(child.pid, SIGKILL);
        std::optional<int> status;
        reap_child(child.pid, true, status);
    }
}

SubprocessSet::Child SubprocessSet::add(std::string program, std::vector<std::string> args, SpawnOptions options) {
    const Child child = state_->next_child++;
    State::Waiting next{std::move(program), std::move(args), options, child};
    auto& waiting = state_->waiting;
    if (auto& at = state_->insert_at) {
        waiting.insert(waiting.begin() + static_cast<std::ptrdiff_t>(*at), std::move(next));
        ++*at;
    } else {
        waiting.push_back(std::move(next));
    }
    state_->start_waiting();
    return child;
}

std::optional<SubprocessSet::Finished> SubprocessSet::next_finished() {
    State& state = *state_;
    // The child given last lets go of its place: what was added since has
    // taken it, or the next waiting child does now.
    state.holding_place = false;
    state.insert_at.reset();
    state.start_waiting();
    while (state.finished.empty()) {
        if (state.running.empty() && state.waiting.empty()) return std::nullopt;
        state.collect();
        state.start_waiting();
    }
    Finished done = std::move(state.finished.front());
    state.finished.pop_front();
    state.holding_place = true;
    state.insert_at = 0;
    return done;
}

}  // namespace kvm
