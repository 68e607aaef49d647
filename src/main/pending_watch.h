#pragma once
// Keeps the pending change true to NetworkManager: a checkpoint that
// NetworkManager no longer holds (it was restarted, or the checkpoint was
// destroyed elsewhere) will roll nothing back, and the change it guarded
// stays.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "main/pending_change.h"

namespace kvm {

/// The checkpoints NetworkManager holds now (list_checkpoints).
using CheckpointLister = std::function<Result<std::vector<std::string>>()>;

/// Compares the change pending in `slot` with the checkpoints `held` now:
/// a change whose checkpoint is gone ends as lost, or as rolled back once its
/// deadline has passed; a change past its deadline ends as rolled back. Asks
/// `list` only while a change is pending. Logs each change that ended, and a
/// failure to ask (once in a row: `asking_failed` remembers it).
void reconcile_pending(PendingChanges& slot, const CheckpointLister& list, bool& asking_failed);

/// A thread that runs reconcile_pending at once and then every `period`
/// until it is destroyed (which waits for a question under way).
class PendingWatch {
public:
    PendingWatch(PendingChanges& slot, CheckpointLister list,
                 std::chrono::milliseconds period = std::chrono::seconds(2));
    ~PendingWatch();
    PendingWatch(const PendingWatch&) = delete;
    PendingWatch& operator=(const PendingWatch&) = delete;

private:
    void reconcile_until_stopped();

    PendingChanges& slot_;
    CheckpointLister list_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kvm
