/*
 * Decides how a guarded address change ended by comparing the checkpoints NetworkManager lists
 * with the addresses the kernel shows on the device. A background thread repeats one step: copy
 * the pending change out of the shared slot, gather the facts, turn them into an outcome or none,
 * and end the change in the slot. The slot can change between the copy and the end, so the end
 * names the checkpoint it was decided for. What one step must tell the next is held in a
 * ReconcileMemory that lives as long as the thread's loop.
 */
#include "main/pending_watch.h"

#include "base/log.h"
#include "base/log_value.h"
#include "comm/network_checkpoint.h"

#include <algorithm>

namespace kvm {
namespace {

bool holds(const DeviceAddressing& found, const std::string& ip) {
    return !ip.empty() && std::find(found.addresses.begin(), found.addresses.end(), ip) != found.addresses.end();
}

std::string joined(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& a : addresses) text += (text.empty() ? "" : ",") + a;
    return text;
}

}  // namespace

std::optional<ChangeOutcome> decide_outcome(const ChangeFacts& facts) {
    switch (facts.network_manager) {
        case NetworkManagerIs::not_answering: return std::nullopt;  // nothing known: as it was
        case NetworkManagerIs::running:
            // Held: NetworkManager rolls it back on its own time, which may
            // come a little after ours.
            if (facts.checkpoint_held) return std::nullopt;
            break;
        case NetworkManagerIs::not_running: break;  // its checkpoints went with it
    }
    switch (facts.device) {
        case DeviceHolds::old_addressing: return ChangeOutcome::rolled_back;
        case DeviceHolds::new_addressing:
        case DeviceHolds::neither: return ChangeOutcome::lost;
        case DeviceHolds::both:
            // Nothing the kernel shows tells them apart (only the prefix or
            // the name servers changed): a checkpoint gone at its time was
            // rolled back, one gone before it was lost.
            return facts.past_deadline ? ChangeOutcome::rolled_back : ChangeOutcome::lost;
    }
    // Reached only by a value outside the enumerators; the change then stays pending.
    return std::nullopt;
}

DeviceHolds device_holds(const PendingChange& change, const DeviceAddressing& found) {
    const bool to_auto = change.new_ip == "0.0.0.0";
    // Before a change from nothing, the device held no address.
    const bool at_old = change.old_ip.empty() ? found.addresses.empty() : holds(found, change.old_ip);
    // Automatic: any address but the old one is the lease the change asked for.
    const bool at_new = to_auto ? std::any_of(found.addresses.begin(), found.addresses.end(),
                                              [&](const std::string& a) { return a != change.old_ip; })
                                : holds(found, change.new_ip);
    if (at_old && !at_new) return DeviceHolds::old_addressing;
    if (at_new && !at_old) return DeviceHolds::new_addressing;
    // The two tests agree from here on: either both failed, or both matched and the address
    // settles nothing.
    if (!at_old) return DeviceHolds::neither;
    // The same address before and after: the gateway may still tell.
    if (!to_auto && change.old_gw != change.new_gw) {
        if (found.gateway == change.old_gw) return DeviceHolds::old_addressing;
        if (found.gateway == change.new_gw) return DeviceHolds::new_addressing;
    }
    // Also the result when the gateway found is neither the old nor the new one; decide_outcome
    // then goes by the deadline.
    return DeviceHolds::both;
}

ChangeFacts gather_facts(const PendingChange& change, const CheckpointLister& list, const DeviceReader& read,
                         std::optional<Failure>& asking_failure, DeviceAddressing& found) {
    ChangeFacts facts;
    const auto held = list();
    if (held) {
        facts.network_manager = NetworkManagerIs::running;
        facts.checkpoint_held = std::find(held->begin(), held->end(), change.checkpoint) != held->end();
    } else if (held.error().reason == nm_not_running) {
        // This counts as an answer, not as a failure to ask: asking_failure stays empty and
        // checkpoint_held stays false, so the device decides the outcome.
        facts.network_manager = NetworkManagerIs::not_running;
    } else {
        facts.network_manager = NetworkManagerIs::not_answering;
        asking_failure = held.error();
    }
    // Read after NetworkManager answered: a rollback it made before that
    // answer shows in the kernel by now.
    found = read(change.device);
    facts.device = device_holds(change, found);
    facts.past_deadline = std::chrono::steady_clock::now() >= change.deadline;
    return facts;
}

std::string ended_sentence(const EndedChange& ended) {
    const auto& change = ended.change;
    const std::string name = "'" + log_value(change.connection) + "'";
    const std::string device = log_value(change.device);
    const std::string now = ended.now_ip ? (ended.now_ip->empty() ? "no address" : log_value(*ended.now_ip)) : "";
    switch (ended.outcome) {
        case ChangeOutcome::kept: return "The change of " + name + " was kept";
        case ChangeOutcome::rolled_back:
            return "The change of " + name + " was rolled back by NetworkManager: " + device + " is at " +
                   (change.old_ip.empty() ? std::string("no address") : log_value(change.old_ip)) + " again";
        case ChangeOutcome::lost: break;
    }
    std::string sentence = "The change of " + name +
                           " can no longer be rolled back: NetworkManager no longer holds its checkpoint (it was "
                           "stopped or restarted, or the checkpoint was removed)";
    if (!ended.now_ip) return sentence + ", so the change stays";
    const bool to_auto = change.new_ip == "0.0.0.0";
    const bool at_new = to_auto ? !ended.now_ip->empty()
                                : ("," + *ended.now_ip + ",").find("," + change.new_ip + ",") != std::string::npos;
    if (at_new) return sentence + ", so the change stays: " + device + " is at " + now;
    return sentence + "; " + device + " holds neither the old nor the new address, but " + now;
}

void reconcile_pending(PendingChanges& slot, const CheckpointLister& list, const DeviceReader& read,
                       ReconcileMemory& memory) {
    // These two calls come before the check for a pending change, because an ended change must
    // still expire and a failed write still be retried when nothing is pending.
    slot.forget_old();
    slot.store_again();
    const auto pending = slot.current();
    if (!pending) return;
    std::optional<Failure> asking_failure;
    DeviceAddressing found;
    const auto facts = gather_facts(*pending, list, read, asking_failure, found);
    if (asking_failure) {
        if (!memory.asking_failed) {
            log_err("[Error] cannot ask NetworkManager for its checkpoints: " + log_value(asking_failure->reason) +
                    " (the pending change is shown as it was, until it answers)");
        }
        memory.asking_failed = true;
        // Leaves gone_unrestored as it is, so a step in which NetworkManager could not be asked
        // neither confirms nor cancels an earlier sighting.
        return;
    }
    memory.asking_failed = false;
    const auto outcome = decide_outcome(facts);
    if (!outcome) return;
    // Only a loss seen after the deadline needs two sightings. The first stores the checkpoint's
    // path and leaves the change pending; at the next decisive step the path matches and the
    // change ends as lost, or the old address is back and it ends as rolled_back. Before the
    // deadline no timed rollback is expected, so a loss ends the change at once.
    if (*outcome == ChangeOutcome::lost && facts.past_deadline && memory.gone_unrestored != pending->checkpoint) {
        memory.gone_unrestored = pending->checkpoint;  // a rollback may be under way: looked at again next step
        return;
    }
    memory.gone_unrestored.clear();
    // Works on the copy taken above, so the slot compares the checkpoint again and returns nothing
    // if that change is no longer its to end.
    const auto ended = slot.end(pending->checkpoint, *outcome, joined(found.addresses));
    if (!ended) return;  // kept or ended meanwhile
    log_out("pending change ended: " + ended_sentence(*ended));
}

// The slot is held by reference and must outlive this object. The thread starts in the initialiser
// list and uses the other members at once, so thread_ has to stay the last member declared.
PendingWatch::PendingWatch(PendingChanges& slot, CheckpointLister list, DeviceReader read,
                           std::chrono::milliseconds period)
    : slot_(slot), list_(std::move(list)), read_(std::move(read)), period_(period),
      thread_("pending-watch", [this](std::stop_token stop) { reconcile_until_stopped(stop); }) {}

// Stops the thread before any member is destroyed, since its loop uses list_ and read_.
PendingWatch::~PendingWatch() { thread_.stop(); }

// The first step runs before any sleep, so a change taken over from an earlier process is checked
// at start.
void PendingWatch::reconcile_until_stopped(const std::stop_token& stop) {
    ReconcileMemory memory;
    do {
        reconcile_pending(slot_, list_, read_, memory);
    } while (sleep_unless_stopped(stop, period_));
}

}  // namespace kvm
