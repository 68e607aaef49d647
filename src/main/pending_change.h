#pragma once
// The one address change that waits to be kept: made with a NetworkManager
// checkpoint that rolls it back unless POST /setip/keep destroys it in time.
// Held in the process's memory, shared by every worker; NetworkManager holds
// the checkpoint itself, so a change still rolls back when this process is
// gone.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace kvm {

/// A change waiting to be kept, as GET /setip/pending tells it.
struct PendingChange {
    std::string connection;
    std::string device;
    std::string checkpoint;  ///< the checkpoint's D-Bus object path
    std::string old_ip;      ///< "" when the device showed none
    std::string old_gw;
    bool old_auto = false;
    std::string new_ip;  ///< "0.0.0.0": automatic
    std::string new_gw;
    /// When the rollback is due: taken before the checkpoint was asked for,
    /// so never later than NetworkManager's own.
    std::chrono::steady_clock::time_point deadline;

    /// Whole seconds left, rounded up; 0 once the deadline has passed.
    long long seconds_left(std::chrono::steady_clock::time_point now) const;
};

/// The slot for the one pending change. Thread-safe; no lock is held while a
/// host program runs.
class PendingChanges {
public:
    /// The change still pending now (a change past its deadline has been
    /// rolled back by NetworkManager and is no longer pending).
    std::optional<PendingChange> current() const;

    /// Reserves the slot for a change about to be made: true when nothing is
    /// pending or being made; otherwise false with `busy` set to what holds
    /// the slot (nothing while another change is still being made).
    bool reserve(std::optional<PendingChange>& busy);
    /// Ends a reservation: with the change that was made, or with none.
    void settle(std::optional<PendingChange> made);

    /// Takes the pending change out of the slot to keep it, holding the slot
    /// meanwhile; nothing when none is pending (or another keep runs).
    std::optional<PendingChange> take_for_keeping();
    /// Ends take_for_keeping: `kept` empties the slot; otherwise the change
    /// goes back in (it may still be kept until its deadline).
    void kept(bool kept, PendingChange change);

    /// Forgets the pending change made with `checkpoint` (one that was rolled
    /// back at once because it could not be applied); any other stays.
    void forget(const std::string& checkpoint);

    /// The slot of this process.
    static PendingChanges& of_process();

private:
    mutable std::mutex mutex_;
    std::optional<PendingChange> change_;
    bool busy_ = false;
};

/// The change as the JSON object of GET /setip/pending: connection, device,
/// old_ip, old_gw, old_auto, new_ip, new_gw, seconds_left; "{}" for none.
std::string pending_change_json(const std::optional<PendingChange>& change, std::chrono::steady_clock::time_point now);

}  // namespace kvm
