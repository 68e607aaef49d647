#include "base/log.h"
#include "base/log_value.h"
#include "comm/address_probe.h"
#include "comm/network_checkpoint.h"
#include "comm/set_ip_address.h"
#include "main/handlers.h"
#include "http/json_body_reader.h"
#include "main/pending_change.h"
#include "main/pending_watch.h"
#include "main/set_net_info.h"

#include <algorithm>

#include "comm/device_addressing.h"

namespace kvm {
namespace {

// Whether the client reached this service through `device`: with the old
// address it would lose its answer, so the change is applied after it.
bool client_is_on(const std::string& device, const LocalAddress& local_address) {
    return !device.empty() && local_address && device_has_address(device, *local_address);
}

// The change a checked body asks for: prefix 24 unless given.
AddressChange address_change(const SetNetInfo& info) {
    AddressChange change{.connection = info.connection, .ip = info.ip, .gw = info.gw};
    if (info.ip != "0.0.0.0" && info.has_prefix && info.prefix) change.prefix = static_cast<unsigned>(*info.prefix);
    if (info.has_dns) change.dns = info.dns;
    return change;
}

// A refusal is answered 200 with its reason (the page shows anything but
// "OK" as a failure, with this line as its reason), and the reason follows
// the request's "do set ip" or "do keep ip" line in the log: at err priority
// when something failed, else (a change still pending, nothing to keep) as
// a plain line.
enum class Refusal { failure, not_now };

Answer refuse(std::string_view action, Refusal kind, std::string reason) {
    // The reason may quote a program's message, which may hold what a
    // request sent: written as any outside value is.
    const std::string line = std::string(action) + " refused: " + log_value(reason);
    if (kind == Refusal::failure) log_err("[Error] " + line);
    else log_out(line);
    return {http::status::ok, std::string(text_plain), std::move(reason)};
}

Answer refuse_set(Refusal kind, std::string reason) { return refuse("do set ip", kind, std::move(reason)); }

Answer still_pending_answer(const PendingChange& change) {
    const auto left = change.seconds_left(std::chrono::steady_clock::now());
    if (left == 0)
        return refuse_set(Refusal::not_now, "The change of '" + log_value(change.connection) +
                                                "' is still pending: its time has run out and NetworkManager is "
                                                "rolling it back; try again in a moment");
    return refuse_set(Refusal::not_now, "The change of '" + log_value(change.connection) + "' is still pending (" +
                                            std::to_string(left) + " s left): keep it or let it roll back first");
}

// The pending change decided from the facts now (as the watcher does every
// few seconds), so that a change whose time has run out does not hold up
// the next one until the watcher's next look.
void reconcile_now() {
    ReconcileMemory memory;
    reconcile_pending(PendingChanges::of_process(), list_checkpoints, read_device_addressing, memory);
}

// A static address that another device on the link already answers to is
// refused before anything is changed: two devices would answer to it until
// the change rolled back, or for good.
std::optional<Answer> refusal_if_taken(const SetNetInfo& info) {
    const auto check = check_address_free(info.connection, info.ip);
    auto reason = probe_refusal(check.device, info.ip, check.verdict);
    if (!reason) return std::nullopt;
    const bool taken = check.verdict.is == ProbeVerdict::Is::taken;
    return refuse_set(taken ? Refusal::not_now : Refusal::failure, std::move(*reason));
}

Answer ok_answer() { return {http::status::ok, std::nullopt, "OK"}; }

// A refusal when a checkpoint other than `own_checkpoint` holds the
// connection's device: its rollback would undo an "OK". (A guarded change
// needs no such look: NetworkManager refuses its checkpoint of a device
// that another one holds.)
std::optional<Answer> held_elsewhere(const std::string& connection, const std::string& own_checkpoint) {
    const auto other = other_rollback_pending(connection, own_checkpoint);
    if (!other) return refuse_set(Refusal::failure, other.error().reason);
    if (*other) return refuse_set(Refusal::not_now, std::move(**other));
    return std::nullopt;
}

// The change made, then applied now, or after the answer for a client on
// the changed device.
Answer set_ip_now(const SetNetInfo& info, const LocalAddress& local_address) {
    const auto made = make_change(address_change(info));
    if (!made) return refuse_set(Refusal::failure, made.error().reason);
    if (client_is_on(made->device, local_address)) {
        Answer answer = ok_answer();
        // A late failure is logged by run_for_effect; nobody is left to tell.
        answer.after_answer = [made = *made] { (void)apply_change(made); };
        return answer;
    }
    if (auto applied = apply_change(*made); !applied) return refuse_set(Refusal::failure, applied.error().reason);
    return ok_answer();
}

// The change guarded by a checkpoint, when nothing else is pending.
Answer set_ip_with_rollback(const SetNetInfo& info, unsigned seconds, const LocalAddress& local_address) {
    auto& slot = PendingChanges::of_process();
    std::optional<PendingChange> busy;
    bool reserved = slot.reserve(busy);
    if (!reserved && busy && busy->seconds_left(std::chrono::steady_clock::now()) == 0) {
        reconcile_now();
        busy.reset();
        reserved = slot.reserve(busy);
    }
    if (!reserved) {
        if (!busy) return refuse_set(Refusal::not_now, "Another address change is being made; try again in a moment");
        return still_pending_answer(*busy);
    }
    if (auto refused = refusal_if_taken(info)) {
        slot.settle(std::nullopt);
        return std::move(*refused);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto made = make_guarded_change(address_change(info), seconds);
    if (!made) {
        slot.settle(std::nullopt);
        return refuse_set(Refusal::failure, made.error().reason);
    }
    const ProvisionalChange change = made->provisional();
    const bool after_answer = client_is_on(change.device, local_address);
    // Applied now, a change that could not be has been rolled back already.
    if (!after_answer) {
        if (auto applied = apply_change(change); !applied) {
            slot.settle(std::nullopt);
            return refuse_set(Refusal::failure, applied.error().reason);
        }
    }
    slot.settle(PendingChange{info.connection, made->before.device, made->checkpoint, made->before.ip, made->before.gw,
                              made->before.is_auto, info.ip, info.gw, deadline});
    Answer answer = ok_answer();
    // Applied after the answer, a change that could not be has been rolled
    // back by then, and is no longer pending.
    if (after_answer) {
        answer.after_answer = [change] {
            if (!apply_change(change)) PendingChanges::of_process().end(change.checkpoint, ChangeOutcome::rolled_back);
        };
    }
    return answer;
}

}  // namespace

Answer set_ip(const Request& req, const AppData&, const LocalAddress& local_address) {
    auto text = read_json_body_text(req);
    if (auto* refusal = std::get_if<BodyRefusal>(&text))
        return {refusal->status, std::string(text_plain), refusal->reason};
    auto info = parse_set_net_info(std::get<std::string>(text));
    if (!info)
        return {http::status::bad_request, std::string(text_plain),
                "Invalid body: expected {\"connection\":string,\"ip\":string,\"gw\":string}"};
    if (auto invalid = invalid_member(*info)) return {http::status::bad_request, std::string(text_plain), *invalid};

    log_out("do set ip: " + log_value(info->connection) + ", " + log_value(info->ip) + ", " + log_value(info->gw));
    if (info->has_rollback) return set_ip_with_rollback(*info, static_cast<unsigned>(*info->rollback), local_address);
    // A change of the connection whose guarded change waits would be undone
    // by that change's rollback: it is refused rather than answered "OK".
    auto pending = PendingChanges::of_process().current();
    if (pending && pending->connection == info->connection &&
        pending->seconds_left(std::chrono::steady_clock::now()) == 0) {
        reconcile_now();
        pending = PendingChanges::of_process().current();
    }
    if (pending && pending->connection == info->connection) return still_pending_answer(*pending);
    if (auto refused = held_elsewhere(info->connection, pending ? pending->checkpoint : "")) return std::move(*refused);
    if (auto refused = refusal_if_taken(*info)) return std::move(*refused);
    return set_ip_now(*info, local_address);
}

Answer keep_ip(const Request&, const AppData&, const LocalAddress&) {
    auto& slot = PendingChanges::of_process();
    auto change = slot.take_for_keeping();
    if (!change) {
        log_out("do keep ip");
        // NetworkManager rolled it back, or no longer holds what would.
        if (const auto last = slot.last(); last && last->outcome != ChangeOutcome::kept)
            return refuse("do keep ip", Refusal::not_now, ended_sentence(*last));
        return refuse("do keep ip", Refusal::not_now, "No address change is pending");
    }
    log_out("do keep ip: " + log_value(change->connection));
    const auto destroyed = destroy_checkpoint(change->checkpoint);
    if (destroyed) {
        slot.end_keeping(ChangeOutcome::kept, std::move(*change));
        return {http::status::ok, std::string(text_plain), "OK"};
    }
    // A checkpoint that cannot be destroyed: what NetworkManager and the
    // device show now tells whether it was rolled back, lost, or still held.
    std::optional<Failure> asking_failure;
    DeviceAddressing found;
    const auto facts = gather_facts(*change, list_checkpoints, read_device_addressing, asking_failure, found);
    if (const auto outcome = decide_outcome(facts)) {
        std::string now_ip;
        for (const auto& a : found.addresses) now_ip += (now_ip.empty() ? "" : ",") + a;
        const EndedChange ended{*change, *outcome, std::chrono::steady_clock::now(), now_ip};
        slot.end_keeping(outcome, std::move(*change), now_ip);
        return refuse("do keep ip", Refusal::not_now, ended_sentence(ended));
    }
    std::string reason =
        "The change of '" + log_value(change->connection) + "' could not be kept, because " + destroyed.error().reason;
    if (facts.network_manager == NetworkManagerIs::running) reason += ": it still rolls back when its time runs out";
    else
        reason += ", and NetworkManager cannot be asked whether it still holds its checkpoint (" +
                  asking_failure.value_or(fail("no answer")).reason +
                  "): if it does, the change rolls back when its time runs out";
    slot.end_keeping(std::nullopt, std::move(*change));
    return refuse("do keep ip", Refusal::failure, std::move(reason));
}

Answer pending_ip(const Request&, const AppData&, const LocalAddress&) {
    const auto now = std::chrono::steady_clock::now();
    return {http::status::ok, "application/json", pending_change_json(PendingChanges::of_process().state(now), now),
            /*no_store=*/true};
}

}  // namespace kvm
