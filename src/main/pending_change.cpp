#include "main/pending_change.h"

#include <boost/json.hpp>

namespace kvm {

long long PendingChange::seconds_left(std::chrono::steady_clock::time_point now) const {
    if (now >= deadline) return 0;
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now);
    return static_cast<long long>(left.count());
}

std::optional<PendingChange> PendingChanges::current() const {
    std::lock_guard lock(mutex_);
    if (!change_ || change_->seconds_left(std::chrono::steady_clock::now()) == 0) return std::nullopt;
    return change_;
}

bool PendingChanges::reserve(std::optional<PendingChange>& busy) {
    std::lock_guard lock(mutex_);
    if (change_ && change_->seconds_left(std::chrono::steady_clock::now()) == 0) change_.reset();
    if (busy_ || change_) {
        busy = change_;
        return false;
    }
    busy_ = true;
    return true;
}

void PendingChanges::settle(std::optional<PendingChange> made) {
    std::lock_guard lock(mutex_);
    busy_ = false;
    change_ = std::move(made);
}

std::optional<PendingChange> PendingChanges::take_for_keeping() {
    std::lock_guard lock(mutex_);
    if (busy_ || !change_ || change_->seconds_left(std::chrono::steady_clock::now()) == 0) return std::nullopt;
    busy_ = true;
    auto change = std::move(change_);
    change_.reset();
    return change;
}

void PendingChanges::kept(bool was_kept, PendingChange change) {
    std::lock_guard lock(mutex_);
    busy_ = false;
    if (!was_kept) change_ = std::move(change);
}

void PendingChanges::forget(const std::string& checkpoint) {
    std::lock_guard lock(mutex_);
    if (change_ && change_->checkpoint == checkpoint) change_.reset();
}

PendingChanges& PendingChanges::of_process() {
    static PendingChanges* slot = new PendingChanges;  // never destroyed: handlers may run at exit
    return *slot;
}

std::string pending_change_json(const std::optional<PendingChange>& change, std::chrono::steady_clock::time_point now) {
    if (!change) return "{}";
    boost::json::object o;
    o["connection"] = change->connection;
    o["device"] = change->device;
    o["old_ip"] = change->old_ip;
    o["old_gw"] = change->old_gw;
    o["old_auto"] = change->old_auto;
    o["new_ip"] = change->new_ip;
    o["new_gw"] = change->new_gw;
    o["seconds_left"] = change->seconds_left(now);
    return boost::json::serialize(o);
}

}  // namespace kvm
