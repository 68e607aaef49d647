#include "main/pending_watch.h"

#include "base/log.h"
#include "base/log_value.h"

#include <algorithm>

namespace kvm {

void reconcile_pending(PendingChanges& slot, const CheckpointLister& list, bool& asking_failed) {
    if (const auto ended = slot.expire()) {
        log_out("pending change of '" + log_value(ended->connection) +
                "' rolled back by NetworkManager: its time ran out before it was kept");
    }
    const auto pending = slot.current();
    if (!pending) return;
    const auto held = list();
    if (!held) {
        if (!asking_failed) {
            log_err("[Error] cannot ask NetworkManager for its checkpoints: " + log_value(held.error().reason) +
                    " (the pending change is shown as it was made)");
        }
        asking_failed = true;
        return;
    }
    asking_failed = false;
    if (std::find(held->begin(), held->end(), pending->checkpoint) != held->end()) return;
    // Gone after the deadline: NetworkManager rolled it back on time (ours is
    // never later than its own). Gone before: nothing will roll back.
    const bool past = std::chrono::steady_clock::now() >= pending->deadline;
    const auto ended = slot.end(pending->checkpoint, past ? ChangeOutcome::rolled_back : ChangeOutcome::lost);
    if (!ended) return;  // kept or ended meanwhile
    if (past) {
        log_out("pending change of '" + log_value(ended->connection) +
                "' rolled back by NetworkManager: its time ran out before it was kept");
    } else {
        log_out("pending change of '" + log_value(ended->connection) + "' can no longer be rolled back: " +
                "NetworkManager no longer holds " + log_value(ended->checkpoint) + " (the change stays)");
    }
}

PendingWatch::PendingWatch(PendingChanges& slot, CheckpointLister list, std::chrono::milliseconds period)
    : slot_(slot), list_(std::move(list)), period_(period), thread_([this] { reconcile_until_stopped(); }) {}

PendingWatch::~PendingWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PendingWatch::reconcile_until_stopped() {
    bool asking_failed = false;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        reconcile_pending(slot_, list_, asking_failed);
        lock.lock();
        wake_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

}  // namespace kvm
