#pragma once
// Keeps the pending change true to NetworkManager and the kernel: how a
// change ended is decided from what NetworkManager holds (its checkpoints)
// and what the device holds (its address), never from the clock alone. A
// checkpoint that NetworkManager no longer holds (it was stopped or
// restarted, or the checkpoint was destroyed elsewhere) rolls nothing back,
// and the change it guarded stays.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "base/stoppable_thread.h"
#include "comm/device_addressing.h"
#include "main/pending_change.h"

namespace kvm {

/// The checkpoints NetworkManager holds now (list_checkpoints).
using CheckpointLister = std::function<Result<std::vector<std::string>>()>;
/// What the kernel holds on a device now (read_device_addressing).
using DeviceReader = std::function<DeviceAddressing(const std::string& device)>;

/// NetworkManager as the question about its checkpoints found it.
enum class NetworkManagerIs {
    running,        ///< it answered: its checkpoints are known
    not_running,    ///< not on the bus: it holds no checkpoint
    not_answering,  ///< it could not be asked (bus, time limit): nothing is known
};

/// Which of the change's addressings the device holds.
enum class DeviceHolds {
    old_addressing,  ///< the address (and gateway) from before the change
    new_addressing,  ///< the address (and gateway) the change asked for
    both,            ///< the change kept the address and gateway: the kernel cannot tell them apart
    neither,         ///< another address, or none
};

/// The facts a pending change's fate is decided from.
struct ChangeFacts {
    NetworkManagerIs network_manager = NetworkManagerIs::running;
    bool checkpoint_held = false;  ///< NetworkManager lists the change's checkpoint (only while running)
    DeviceHolds device = DeviceHolds::neither;
    bool past_deadline = false;  ///< the service's own deadline has passed
};

/// How the change stands given `facts`: nothing while it is still pending
/// (its checkpoint held, or NetworkManager could not be asked); otherwise
/// how it ended. A checkpoint that is gone (NetworkManager not running
/// counts as gone) rolled the device back when the device holds the old
/// addressing (rolled_back), and will roll nothing back when it holds the
/// new one or another (lost: the change stays). Only when the two
/// addressings look the same in the kernel does the deadline decide.
std::optional<ChangeOutcome> decide_outcome(const ChangeFacts& facts);

/// Which addressing of `change` the kernel's `found` shows.
DeviceHolds device_holds(const PendingChange& change, const DeviceAddressing& found);

/// The facts about `change` now: asks `list` (its failure, when there is
/// one, in `asking_failure`) and `read`.
ChangeFacts gather_facts(const PendingChange& change, const CheckpointLister& list, const DeviceReader& read,
                         std::optional<Failure>& asking_failure, DeviceAddressing& found);

/// The sentence that tells how `change` ended (for the log and for Keep),
/// without a final full stop: e.g. "The change of 'X' was rolled back by
/// NetworkManager: eth0 is at 192.168.1.10 again".
std::string ended_sentence(const EndedChange& ended);

/// What reconcile_pending remembers from one step to the next.
struct ReconcileMemory {
    bool asking_failed = false;  ///< the last question to NetworkManager failed (logged)
    /// The checkpoint found gone at its time with the device not at its old
    /// address: NetworkManager drops a checkpoint as its rollback starts,
    /// and the kernel shows the old address a moment later, so such a change
    /// ends as lost only when the next step finds the same.
    std::string gone_unrestored;
};

/// Decides the change pending in `slot` from the facts: ends it as
/// decide_outcome says and logs how it ended; logs a failure to ask
/// NetworkManager (once in a row). Asks only while a change is pending.
/// Also retries writing a state that could not be written, and forgets an
/// outcome no longer told.
void reconcile_pending(PendingChanges& slot, const CheckpointLister& list, const DeviceReader& read,
                       ReconcileMemory& memory);

/// A thread that runs reconcile_pending at once and then every `period`
/// until it is destroyed (which waits for a question under way).
class PendingWatch {
public:
    PendingWatch(PendingChanges& slot, CheckpointLister list, DeviceReader read,
                 std::chrono::milliseconds period = std::chrono::seconds(2));
    ~PendingWatch();
    PendingWatch(const PendingWatch&) = delete;
    PendingWatch& operator=(const PendingWatch&) = delete;

private:
    void reconcile_until_stopped(const std::stop_token& stop);

    PendingChanges& slot_;
    CheckpointLister list_;
    DeviceReader read_;
    std::chrono::milliseconds period_;
    StoppableThread thread_;
};

}  // namespace kvm
