#pragma once
// The one address change that waits to be kept: made with a NetworkManager
// checkpoint that rolls it back unless POST /setip/keep destroys it in time.
// Held in the process's memory, shared by every worker, and kept in a small
// file under the unit's runtime folder, so that a restarted service still
// knows it; NetworkManager holds the checkpoint itself, so a change still
// rolls back when this process is gone. How the change ended (kept, rolled
// back, its checkpoint lost) is told for a while afterwards.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// How a guarded change ended.
enum class ChangeOutcome {
    kept,         ///< its checkpoint destroyed by POST /setip/keep
    rolled_back,  ///< its checkpoint gone and the device back at its old address
    lost,         ///< its checkpoint gone and the device not at its old address: nothing rolls it back
};

/// "kept", "rolled_back" or "lost", as the JSON tells it.
std::string_view outcome_name(ChangeOutcome outcome);

/// A guarded change that has ended, and when.
struct EndedChange {
    PendingChange change;
    ChangeOutcome outcome = ChangeOutcome::kept;
    std::chrono::steady_clock::time_point ended;
    /// The device's IPv4 addresses (comma-separated, "" for none) when the
    /// outcome was decided from them; nothing for a change kept.
    std::optional<std::string> now_ip{};

    /// Whole seconds since it ended, rounded down.
    long long seconds_ago(std::chrono::steady_clock::time_point now) const;
};

/// How long after its end an ended change is still told.
inline constexpr std::chrono::minutes outcome_told_for{10};

/// What GET /setip/pending tells: the change pending, and the one that ended
/// last (within outcome_told_for).
struct PendingState {
    std::optional<PendingChange> pending;
    std::optional<EndedChange> last;
};

/// The slot for the one pending change. Thread-safe; no lock is held while a
/// host program runs or the file is written, so that reading it never waits.
/// A change stays pending until the facts end it (see reconcile_pending),
/// also past its deadline: only NetworkManager rolls it back.
class PendingChanges {
public:
    /// The state as it stands at `now`, from memory only.
    PendingState state(std::chrono::steady_clock::time_point now) const;

    /// The change still pending now.
    std::optional<PendingChange> current() const;
    /// The change that ended last, while it is still told.
    std::optional<EndedChange> last() const;

    /// Reserves the slot for a change about to be made: true when nothing is
    /// pending or being made; otherwise false with `busy` set to what holds
    /// the slot (nothing while another change is still being made).
    bool reserve(std::optional<PendingChange>& busy);
    /// Ends a reservation: with the change that was made, or with none.
    void settle(std::optional<PendingChange> made);

    /// Takes the pending change out of the slot to keep it, holding the slot
    /// meanwhile; nothing when none is pending (or another keep runs).
    std::optional<PendingChange> take_for_keeping();
    /// Ends take_for_keeping: with an outcome the change has ended so (kept,
    /// or found rolled back or lost meanwhile, with the device's addresses
    /// `now_ip`); without, it goes back in (it may still be kept).
    void end_keeping(std::optional<ChangeOutcome> outcome, PendingChange change,
                     std::optional<std::string> now_ip = std::nullopt);

    /// Ends the pending change made with `checkpoint` with `outcome` (the
    /// device holding `now_ip`), and returns how it ended; nothing (and no
    /// change) when the change pending is another one or none (a change
    /// being kept is its keeper's to end).
    std::optional<EndedChange> end(const std::string& checkpoint, ChangeOutcome outcome,
                                   std::optional<std::string> now_ip = std::nullopt);

    /// Forgets an ended change no longer told (outcome_told_for).
    void forget_old();

    /// Writes the state again when it could not be written, or when its file
    /// has gone while there is something to tell (the runtime folder was
    /// emptied); logs the first failure in a row and the write that ends it.
    void store_again();

    /// From now on keeps the state in `file` (written atomically, removed
    /// when there is nothing to tell), after taking the state found there:
    /// a change still pending, or the last one that ended. A file that
    /// cannot be read or understood is logged, removed and ignored; never
    /// more than a small size is read.
    void keep_in(std::filesystem::path file);

    /// The slot of this process.
    static PendingChanges& of_process();

private:
    /// Forgets last_ once it is no longer told; whether it did.
    bool forget_old_locked(std::chrono::steady_clock::time_point now);
    /// Writes the state as it is now to the file, if there is one and it is
    /// newer than the one written (or `again`).
    void store(bool again = false);

    mutable std::mutex mutex_;
    std::optional<PendingChange> change_;
    std::optional<EndedChange> last_;
    bool busy_ = false;
    /// The change taken out by take_for_keeping: still shown pending while
    /// Keep runs, so that no page reads "nothing pending" and no outcome.
    std::optional<PendingChange> keeping_;
    std::optional<std::filesystem::path> file_;
    std::uint64_t version_ = 0;  ///< counts state changes, so that a later state is never overwritten

    std::mutex file_mutex_;
    std::uint64_t stored_version_ = 0;
    bool store_failed_ = false;  ///< the last write failed (its failure logged once)
};

/// The state as the JSON object of GET /setip/pending: the pending change's
/// connection, device, old_ip, old_gw, old_auto, new_ip, new_gw,
/// seconds_left (0 once its deadline has passed and NetworkManager has not
/// yet been found to end it), and "last" with the ended change's outcome,
/// connection, device, old_ip, old_gw, old_auto, new_ip, new_gw, now_ip
/// (when known), seconds_ago; "{}" for neither.
std::string pending_change_json(const PendingState& state, std::chrono::steady_clock::time_point now);

/// The state as the file keeps it: JSON, with the deadline and the end as
/// microseconds of the wall clock (a restarted process's steady clock starts
/// elsewhere).
std::string pending_state_file_text(const PendingState& state, std::chrono::steady_clock::time_point steady_now,
                                    std::chrono::system_clock::time_point wall_now);

/// The state in a file's text; nothing, with `why` set, when it is not what
/// pending_state_file_text writes.
std::optional<PendingState> parse_pending_state_file(std::string_view text,
                                                     std::chrono::steady_clock::time_point steady_now,
                                                     std::chrono::system_clock::time_point wall_now, std::string& why);

/// The file in which this process keeps its pending change: "pending-change.json"
/// in the first folder of RUNTIME_DIRECTORY (which systemd sets for the unit's
/// RuntimeDirectory=); nothing when it is not set.
std::optional<std::filesystem::path> pending_state_file_from_environment();

}  // namespace kvm
