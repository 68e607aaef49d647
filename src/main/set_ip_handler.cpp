#include "base/log.h"
#include "base/log_value.h"
#include "comm/network_checkpoint.h"
#include "comm/set_ip_address.h"
#include "main/handlers.h"
#include "http/json_body_reader.h"
#include "main/pending_change.h"
#include "main/set_net_info.h"

#include <algorithm>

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

Answer reason_answer(std::string reason) { return {http::status::ok, std::string(text_plain), std::move(reason)}; }

Answer still_pending_answer(const PendingChange& change) {
    return reason_answer("The change of '" + log_value(change.connection) + "' is still pending (" +
                         std::to_string(change.seconds_left(std::chrono::steady_clock::now())) +
                         " s left): keep it or let it roll back first");
}

// What became of a change that can no longer be kept.
std::string ended_sentence(const PendingChange& change, ChangeOutcome outcome) {
    const std::string name = "'" + log_value(change.connection) + "'";
    if (outcome == ChangeOutcome::lost)
        return "The change of " + name +
               " can no longer be rolled back: NetworkManager no longer holds its checkpoint (it was restarted, or "
               "the checkpoint was removed), so the change stays";
    return "The change of " + name + " was rolled back: its time ran out before it was kept";
}

Answer ok_answer() { return {http::status::ok, std::nullopt, "OK"}; }

// The change made, then applied now, or after the answer for a client on
// the changed device.
Answer set_ip_now(const SetNetInfo& info, const LocalAddress& local_address) {
    const auto made = make_change(address_change(info));
    if (!made) return reason_answer(made.error().reason);
    if (client_is_on(made->device, local_address)) {
        Answer answer = ok_answer();
        // A late failure is logged by run_for_effect; nobody is left to tell.
        answer.after_answer = [made = *made] { (void)apply_change(made); };
        return answer;
    }
    if (auto applied = apply_change(*made); !applied) return reason_answer(applied.error().reason);
    return ok_answer();
}

// The change guarded by a checkpoint, when nothing else is pending.
Answer set_ip_with_rollback(const SetNetInfo& info, unsigned seconds, const LocalAddress& local_address) {
    auto& slot = PendingChanges::of_process();
    std::optional<PendingChange> busy;
    if (!slot.reserve(busy)) {
        if (!busy) return reason_answer("Another address change is being made; try again in a moment");
        return still_pending_answer(*busy);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto made = make_guarded_change(address_change(info), seconds);
    if (!made) {
        slot.settle(std::nullopt);
        return reason_answer(made.error().reason);
    }
    const ProvisionalChange change = made->provisional();
    const bool after_answer = client_is_on(change.device, local_address);
    // Applied now, a change that could not be has been rolled back already.
    if (!after_answer) {
        if (auto applied = apply_change(change); !applied) {
            slot.settle(std::nullopt);
            return reason_answer(applied.error().reason);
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
    if (auto pending = PendingChanges::of_process().current(); pending && pending->connection == info->connection)
        return still_pending_answer(*pending);
    // A refused change is still answered 200: the page reads the body, and
    // shows anything but "OK" as a failure, with this line as its reason.
    return set_ip_now(*info, local_address);
}

Answer keep_ip(const Request&, const AppData&, const LocalAddress&) {
    auto& slot = PendingChanges::of_process();
    auto change = slot.take_for_keeping();
    if (!change) {
        log_out("do keep ip");
        // Too late, or NetworkManager no longer holds what would roll it back.
        if (const auto last = slot.last(); last && last->outcome != ChangeOutcome::kept)
            return reason_answer(ended_sentence(last->change, last->outcome));
        return reason_answer("No address change is pending");
    }
    log_out("do keep ip: " + log_value(change->connection));
    const auto destroyed = destroy_checkpoint(change->checkpoint);
    if (destroyed) {
        slot.end_keeping(ChangeOutcome::kept, std::move(*change));
        return {http::status::ok, std::string(text_plain), "OK"};
    }
    // A checkpoint NetworkManager no longer holds cannot be destroyed: it
    // rolled back on time, or it was lost (NetworkManager restarted).
    if (const auto held = list_checkpoints();
        held && std::find(held->begin(), held->end(), change->checkpoint) == held->end()) {
        const auto outcome =
            std::chrono::steady_clock::now() >= change->deadline ? ChangeOutcome::rolled_back : ChangeOutcome::lost;
        auto answer = reason_answer(ended_sentence(*change, outcome));
        slot.end_keeping(outcome, std::move(*change));
        return answer;
    }
    auto answer = reason_answer("The change of '" + log_value(change->connection) + "' could not be kept, because " +
                                destroyed.error().reason + ": it still rolls back when its time runs out");
    slot.end_keeping(std::nullopt, std::move(*change));
    return answer;
}

Answer pending_ip(const Request&, const AppData&, const LocalAddress&) {
    const auto now = std::chrono::steady_clock::now();
    return {http::status::ok, "application/json", pending_change_json(PendingChanges::of_process().state(now), now),
            /*no_store=*/true};
}

}  // namespace kvm
