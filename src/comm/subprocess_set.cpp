#include "comm/subprocess_set.h"

#include "comm/spawn.h"

#include <poll.h>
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

struct SubprocessSet::State {
    struct Waiting {
        std::string program;
        std::vector<std::string> args;
        Child child;
    };

    struct Running {
        std::string program;
        pid_t pid = -1;
        UniqueFd out;
        UniqueFd err;
        ProcessOutcome outcome;
        bool read_failed = false;
        Child child;

        bool pipes_closed() const { return !out && !err; }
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
    /// How long a poll waits for a child that has closed its pipes to end.
    std::chrono::microseconds end_pause = first_end_pause;

    /// A child closes its pipes a moment before it can be waited for, and
    /// one that goes on without them is rare: the pause starts short and
    /// grows while nothing ends.
    static constexpr std::chrono::microseconds first_end_pause{100};
    static constexpr std::chrono::microseconds longest_end_pause{50'000};

    void start_waiting();
    void collect();
    void reap_ended();
};

void SubprocessSet::State::start_waiting() {
    // A child that has ended keeps its place until it has been taken and
    // the caller asks for the next one, so that what the caller adds in
    // between takes it before any child waiting.
    while (running.size() + finished.size() + (holding_place ? 1 : 0) < limit && !waiting.empty()) {
        Waiting next = std::move(waiting.front());
        waiting.pop_front();
        if (insert_at && *insert_at > 0) --*insert_at;
        auto child = start_child(next.program, next.args);
        if (!child) {
            finished.push_back({next.child, child.error()});
            continue;
        }
        Running started;
        started.program = std::move(next.program);
        started.pid = child->pid;
        started.out = std::move(child->out);
        started.err = std::move(child->err);
        started.child = next.child;
        running.push_back(std::move(started));
    }
}

// Moves every child that has closed its pipes and ended to `finished`.
void SubprocessSet::State::reap_ended() {
    for (auto it = running.begin(); it != running.end();) {
        std::optional<int> status;
        if (!it->pipes_closed() || !reap_child(it->pid, false, status)) {
            ++it;
            continue;
        }
        end_pause = first_end_pause;
        if (it->read_failed || !status) {
            finished.push_back({it->child, fail(it->program + " could not be run")});
        } else {
            it->outcome.status = *status;
            finished.push_back({it->child, std::move(it->outcome)});
        }
        it = running.erase(it);
    }
}

// One round of the loop: waits until a pipe of a running child is ready (or,
// while a child has closed both, a short while), reads what is there, and
// reaps the children that have ended.
void SubprocessSet::State::collect() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Running*, bool>> owners;  // the child, and whether the pipe is its standard error
    bool any_closed = false;
    for (auto& child : running) {
        if (child.out) {
            fds.push_back({child.out.get(), POLLIN, 0});
            owners.emplace_back(&child, false);
        }
        if (child.err) {
            fds.push_back({child.err.get(), POLLIN, 0});
            owners.emplace_back(&child, true);
        }
        any_closed = any_closed || child.pipes_closed();
    }

    timespec pause{};
    if (any_closed) {
        pause.tv_sec = static_cast<time_t>(end_pause.count() / 1'000'000);
        pause.tv_nsec = static_cast<long>(end_pause.count() % 1'000'000 * 1000);
    }
    const int ready = ::ppoll(fds.data(), fds.size(), any_closed ? &pause : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) {
        // No pipe can be watched: every running child fails, and is reaped
        // once its closed pipes have ended it.
        for (auto& child : running) {
            child.read_failed = true;
            child.out.reset();
            child.err.reset();
        }
    }
    if (ready == 0 && any_closed) end_pause = std::min(end_pause * 2, longest_end_pause);
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& [child, is_err] = owners[i];
        UniqueFd& pipe = is_err ? child->err : child->out;
        if (!pipe) continue;  // closed after a failed read of the other pipe
        switch (read_some(pipe.get(), is_err ? child->outcome.err : child->outcome.out)) {
            case ReadStep::more: break;
            case ReadStep::end: pipe.reset(); break;
            case ReadStep::failed:
                // The child must not stay blocked on a full pipe.
                child->read_failed = true;
                child->out.reset();
                child->err.reset();
                break;
        }
    }
    reap_ended();
}

SubprocessSet::SubprocessSet(std::size_t limit) : state_(std::make_unique<State>()) {
    state_->limit = std::max<std::size_t>(limit, 1);
}

SubprocessSet::~SubprocessSet() {
    for (auto& child : state_->running) {
        child.out.reset();
        child.err.reset();
        signal_child(child.pid, SIGKILL);
        std::optional<int> status;
        reap_child(child.pid, true, status);
    }
}

SubprocessSet::Child SubprocessSet::add(std::string program, std::vector<std::string> args) {
    const Child child = state_->next_child++;
    State::Waiting next{std::move(program), std::move(args), child};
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
