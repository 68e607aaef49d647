#include "base/log.h"
#include "base/log_value.h"
#include "comm/network_checkpoint.h"
#include "comm/set_ip_address.h"
#include "http/handler_context.h"
#include "main/handlers.h"
#include "http/json_body_reader.h"
#include "main/pending_change.h"
#include "main/set_net_info.h"

#include <algorithm>
#include <memory>

namespace kvm {
namespace {

// A client that reached this service through the device being changed would
// lose its answer with the old address: the reapply then waits until the
// answer is with its connection.
bool apply_after_answer(const std::string& device, std::function<bool()> apply) {
    auto* context = HandlerContext::current();
    if (!context || !context->local_address() || !device_has_address(device, *context->local_address())) return false;
    context->after_answer([apply = std::move(apply)] { apply(); });
    return true;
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

// The change guarded by a checkpoint, when nothing else is pending.
Answer set_ip_with_rollback(const SetNetInfo& info, unsigned seconds) {
    auto& slot = PendingChanges::of_process();
    std::optional<PendingChange> busy;
    if (!slot.reserve(busy)) {
        if (!busy) return reason_answer("Another address change is being made; try again in a moment");
        return still_pending_answer(*busy);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A change applied after the answer that could not be applied has been
    // rolled back by then, and is no longer pending.
    auto checkpoint = std::make_shared<std::string>();
    const DeferApply defer = [checkpoint](const std::string& device, std::function<bool()> apply) {
        return apply_after_answer(device, [checkpoint, apply = std::move(apply)] {
            if (apply()) return true;
            PendingChanges::of_process().end(*checkpoint, ChangeOutcome::rolled_back);
            return false;
        });
    };
    auto change = set_ip_address_with_rollback(address_change(info), seconds, defer);
    if (!change) {
        slot.settle(std::nullopt);
        return reason_answer(change.error().reason);
    }
    *checkpoint = change->checkpoint;
    slot.settle(PendingChange{info.connection, change->before.device, change->checkpoint, change->before.ip,
                              change->before.gw, change->before.is_auto, info.ip, info.gw, deadline});
    return {http::status::ok, std::nullopt, "OK"};
}

}  // namespace

Answer set_ip(const Request& req, const AppData&) {
    auto text = read_json_body_text(req);
    if (auto* refusal = std::get_if<BodyRefusal>(&text))
        return {refusal->status, std::string(text_plain), refusal->reason};
    auto info = parse_set_net_info(std::get<std::string>(text));
    if (!info)
        return {http::status::bad_request, std::string(text_plain),
                "Invalid body: expected {\"connection\":string,\"ip\":string,\"gw\":string}"};
    if (auto invalid = invalid_member(*info)) return {http::status::bad_request, std::string(text_plain), *invalid};

    log_out("do set ip: " + log_value(info->connection) + ", " + log_value(info->ip) + ", " + log_value(info->gw));
    if (info->has_rollback) return set_ip_with_rollback(*info, static_cast<unsigned>(*info->rollback));
    // A change of the connection whose guarded change waits would be undone
    // by that change's rollback: it is refused rather than answered "OK".
    if (auto pending = PendingChanges::of_process().current(); pending && pending->connection == info->connection)
        return still_pending_answer(*pending);
    // A refused change is still answered 200: the page reads the body, and
    // shows anything but "OK" as a failure, with this line as its reason.
    if (auto changed = set_ip_address(address_change(*info), apply_after_answer); !changed)
        return reason_answer(changed.error().reason);
    return {http::status::ok, std::nullopt, "OK"};
}

Answer keep_ip(const Request&, const AppData&) {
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

Answer pending_ip(const Request&, const AppData&) {
    const auto now = std::chrono::steady_clock::now();
    return {http::status::ok, "application/json", pending_change_json(PendingChanges::of_process().state(now), now),
            /*no_store=*/true};
}

}  // namespace kvm
