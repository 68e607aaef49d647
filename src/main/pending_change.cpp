/*
 * Keeps track of one guarded address change, pending, being confirmed or lately ended, in memory
 * and in a small JSON file that a restarted service reads back through keep_in. A change comes in
 * through reserve and settle, and ends through end, or through take_for_keeping and end_keeping.
 * mutex_ guards the state and file_mutex_ the writing; version_ ties the two, so that store can
 * tell a newer state from an older one. Times are steady-clock moments in memory and wall-clock
 * microseconds in the file.
 */
#include "main/pending_change.h"

#include "base/log.h"
#include "base/log_value.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

#include <boost/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvm {
namespace {

namespace json = boost::json;
using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

// Far more than a change's texts can take (a connection name is at most a
// few hundred bytes): anything larger is not this service's file.
constexpr std::size_t file_limit = 64 * 1024;
constexpr std::string_view file_name = "pending-change.json";

constexpr std::int64_t to_us(wall::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A moment of the steady clock on the wall clock, and back, as measured now.
std::int64_t wall_us(steady::time_point t, steady::time_point steady_now, wall::time_point wall_now) {
    // The distance from now is carried over, not the clock's own reading: with steady now 100 s, a
    // deadline at 130 s and wall now 1,000 s this gives 1,030,000,000.
    return to_us(wall_now) + std::chrono::duration_cast<std::chrono::microseconds>(t - steady_now).count();
}
// Undoes wall_us after a restart, when the steady clock may read anything: 1,030,000,000 read at
// wall 1,010 s and steady 5 s gives 25 s, so 20 s are left.
steady::time_point steady_at(std::int64_t us, steady::time_point steady_now, wall::time_point wall_now) {
    return steady_now + std::chrono::microseconds(us - to_us(wall_now));
}

// Leaves out the checkpoint and the deadline, since pending_change_json uses this too;
// pending_state_file_text adds both itself.
void put_change(json::object& o, const PendingChange& change) {
    o["connection"] = change.connection;
    o["device"] = change.device;
    o["old_ip"] = change.old_ip;
    o["old_gw"] = change.old_gw;
    o["old_auto"] = change.old_auto;
    o["new_ip"] = change.new_ip;
    o["new_gw"] = change.new_gw;
}

std::optional<ChangeOutcome> outcome_named(std::string_view name) {
    for (auto outcome : {ChangeOutcome::kept, ChangeOutcome::rolled_back, ChangeOutcome::lost})
        if (outcome_name(outcome) == name) return outcome;
    return std::nullopt;
}

// Reads the members of a change from a file's object; false (with `why`)
// when one is missing or of another type.
bool take_change(const json::object& o, PendingChange& change, std::string& why) {
    // Each name is paired with the field it fills, and the first one missing ends the reading.
    // Fields before it are already filled by then, so a caller must drop the change on false.
    for (auto [name, text] : {std::pair{"connection", &change.connection},
                              {"device", &change.device},
                              {"checkpoint", &change.checkpoint},
                              {"old_ip", &change.old_ip},
                              {"old_gw", &change.old_gw},
                              {"new_ip", &change.new_ip},
                              {"new_gw", &change.new_gw}}) {
        const auto* v = o.if_contains(name);
        if (!v || !v->is_string()) {
            why = std::string("no text \"") + name + "\"";
            return false;
        }
        *text = v->as_string().c_str();
    }
    const auto* old_auto = o.if_contains("old_auto");
    if (!old_auto || !old_auto->is_bool()) {
        why = "no \"old_auto\"";
        return false;
    }
    change.old_auto = old_auto->as_bool();
    return true;
}

// The state shown at `now`: an ended change is told for a while only. A
// change past its deadline is still pending until the facts end it.
PendingState shown_state(std::optional<PendingChange> change, std::optional<EndedChange> last, steady::time_point now) {
    PendingState shown{std::move(change), std::move(last)};
    if (shown.last && now - shown.last->ended >= outcome_told_for) shown.last.reset();
    return shown;
}

std::optional<std::int64_t> take_time(const json::object& o, std::string_view name) {
    const auto* v = o.if_contains(name);
    if (!v || !v->is_int64()) return std::nullopt;
    return v->as_int64();
}

}  // namespace

// Rounded up, so 0 appears only once the deadline is reached: 1.2 s left gives 2, and 0.1 s gives
// 1.
long long PendingChange::seconds_left(steady::time_point now) const {
    if (now >= deadline) return 0;
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now);
    return static_cast<long long>(left.count());
}

std::string_view outcome_name(ChangeOutcome outcome) {
    switch (outcome) {
        case ChangeOutcome::kept: return "kept";
        case ChangeOutcome::rolled_back: return "rolled_back";
        case ChangeOutcome::lost: return "lost";
    }
    return "lost";
}

// Rounded down: 1.9 s ago gives 1. An end still ahead of now counts as 0, not as a negative
// number.
long long EndedChange::seconds_ago(steady::time_point now) const {
    if (now <= ended) return 0;
    return static_cast<long long>(std::chrono::floor<std::chrono::seconds>(now - ended).count());
}

PendingState PendingChanges::state(steady::time_point now) const {
    std::lock_guard lock(mutex_);
    // While a change is being kept, change_ is empty and keeping_ stands in for it, so readers go
    // on seeing it as pending.
    return shown_state(change_ ? change_ : keeping_, last_, now);
}

std::optional<PendingChange> PendingChanges::current() const { return state(steady::now()).pending; }

std::optional<EndedChange> PendingChanges::last() const { return state(steady::now()).last; }

// Needs mutex_ held by the caller. True means version_ moved on and the file is now behind, so a
// store has to follow.
bool PendingChanges::forget_old_locked(steady::time_point now) {
    if (!last_ || now - last_->ended < outcome_told_for) return false;
    last_.reset();
    ++version_;
    return true;
}

void PendingChanges::forget_old() {
    {
        std::lock_guard lock(mutex_);
        if (!forget_old_locked(steady::now())) return;
    }
    store();
}

// Claims the single slot before a change is made. After true the caller has to call settle, with
// nullopt if nothing was made, or busy_ stays set and later calls are refused. After false, busy
// holds the pending change, or is empty when another caller is still making or keeping one.
bool PendingChanges::reserve(std::optional<PendingChange>& busy) {
    std::lock_guard lock(mutex_);
    forget_old_locked(steady::now());  // kept in memory; stored with the change that follows
    if (busy_ || change_) {
        busy = change_;
        return false;
    }
    busy_ = true;
    return true;
}

// Ends what reserve began. Without a change only the claim is given up, and nothing is written.
void PendingChanges::settle(std::optional<PendingChange> made) {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (!made) return;
        change_ = std::move(made);
        ++version_;
    }
    store();
}

// Moves the change out under busy_, so that end finds nothing to end, and reserve and a second
// keeper are refused while the caller confirms it. end_keeping must follow, with an outcome or
// without.
std::optional<PendingChange> PendingChanges::take_for_keeping() {
    std::lock_guard lock(mutex_);
    if (busy_ || !change_) return std::nullopt;
    busy_ = true;
    auto change = std::move(change_);
    change_.reset();
    keeping_ = change;
    return change;
}

void PendingChanges::end_keeping(std::optional<ChangeOutcome> outcome, PendingChange change,
                                 std::optional<std::string> now_ip) {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        keeping_.reset();
        // Without an outcome the change goes on waiting. Taking it didn't raise version_, so
        // putting it back doesn't either, and nothing is written.
        if (!outcome) {
            change_ = std::move(change);
            return;
        }
        // Found rolled back: it ended at its deadline, not when it was found.
        const auto now = steady::now();
        // A change with its deadline at 60 s that is found rolled back at 63 s ended at 60 s, and
        // is told as 3 s ago.
        const auto ended = *outcome == ChangeOutcome::rolled_back ? std::min(now, change.deadline) : now;
        last_ = EndedChange{std::move(change), *outcome, ended, std::move(now_ip)};
        ++version_;
    }
    store();
}

// The checkpoint says which change the caller means: if another has taken its place, or it is
// being kept at the moment, nothing happens and nullopt is returned. When two callers report the
// same end, only the first finds it.
std::optional<EndedChange> PendingChanges::end(const std::string& checkpoint, ChangeOutcome outcome,
                                               std::optional<std::string> now_ip) {
    std::optional<EndedChange> ended;
    {
        std::lock_guard lock(mutex_);
        if (!change_ || change_->checkpoint != checkpoint) return std::nullopt;
        const auto now = steady::now();
        const auto at = outcome == ChangeOutcome::rolled_back ? std::min(now, change_->deadline) : now;
        last_ = EndedChange{std::move(*change_), outcome, at, std::move(now_ip)};
        ended = last_;
        change_.reset();
        ++version_;
    }
    store();
    return ended;
}

// Repairs the file when the state hasn't changed: it went missing, or the last attempt failed.
// That takes store(true), as a plain store skips a version it has already tried.
void PendingChanges::store_again() {
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (!file_) return;
        const auto shown = shown_state(change_, last_, steady::now());
        std::error_code ec;
        const bool wanted = shown.pending || shown.last;
        // Written, then taken away with the folder: written again, or the
        // failure is logged.
        again = wanted && !std::filesystem::is_regular_file(std::filesystem::symlink_status(*file_, ec));
    }
    {
        std::lock_guard writing(file_mutex_);
        again = again || store_failed_;
    }
    if (again) store(true);
}

// The text is made from a snapshot under mutex_, which is released before the file is written, so
// a slow disk doesn't hold up those who read the state. An empty text means there is nothing to
// tell, and the file is removed.
void PendingChanges::store(bool again) {
    std::string text;
    std::uint64_t version = 0;
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex_);
        if (!file_) return;
        file = file_;
        version = version_;
        const auto shown = shown_state(change_, last_, steady::now());
        if (shown.pending || shown.last) text = pending_state_file_text(shown, steady::now(), wall::now());
    }
    // One writer at a time, and never an older state over a newer one.
    std::lock_guard writing(file_mutex_);
    // Say one thread took its snapshot at version 4 and another, at version 5, wrote first: the
    // first finds 4 < 5 and gives up. An equal version is written again only when asked for.
    if (version < stored_version_ || (version == stored_version_ && !again)) return;
    // Set before the attempt, not after it: a failed write isn't repeated by a plain store of the
    // same version, but by store_again, which looks at store_failed_.
    stored_version_ = version;
    if (text.empty()) {
        std::error_code ec;
        // remove returns false without an error when there was no file, which is as good as
        // removed.
        if (!std::filesystem::remove(*file, ec) && ec) {
            if (!store_failed_)
                log_err("[Error] cannot remove " + log_value(file->string()) + ": " + ec.message() +
                        " (tried again every few seconds)");
            store_failed_ = true;
            return;
        }
        if (store_failed_) log_out("[Debug] pending change file " + log_value(file->string()) + " removed now");
        store_failed_ = false;
        return;
    }
    // Written beside it and renamed over it, so that a crash leaves the old
    // state or the new one, whole.
    const auto temporary = std::filesystem::path(file->string() + ".new");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    int error = fd.get() < 0 ? errno : write_all(fd.get(), text);
    // Synced before the rename, or a power cut could leave the final name on a file whose data
    // never reached the disk.
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    fd.reset();
    if (error == 0 && ::rename(temporary.c_str(), file->c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        // Logged once; the watcher tries again every few seconds, until it
        // is written (space freed, the folder back).
        if (!store_failed_)
            log_err("[Error] cannot write " + log_value(file->string()) + ": " + std::strerror(error) +
                    " (tried again every few seconds; until then a restarted service would not know the change)");
        store_failed_ = true;
        return;
    }
    // The rename is an entry in the folder, which needs a sync of its own to survive a power cut.
    UniqueFd folder(::open(file->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    if (store_failed_) log_out("[Debug] pending change file " + log_value(file->string()) + " written now");
    store_failed_ = false;
}

// Reads the state left by an earlier run, then makes file the place that store writes to. Until
// file_ is set store does nothing, so a process that doesn't call this works from memory.
void PendingChanges::keep_in(std::filesystem::path file) {
    std::optional<PendingState> found;
    std::string why;
    bool folder_in_place = false;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe; with
    // O_NOFOLLOW a symbolic link fails to open and is then removed like other unusable files.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno != ENOENT) why = std::strerror(errno);
    } else {
        struct stat st {};
        std::string text;
        if (::fstat(fd.get(), &st) != 0) {
            why = std::strerror(errno);
        } else if (S_ISDIR(st.st_mode)) {
            folder_in_place = true;
        } else if (!S_ISREG(st.st_mode)) {
            why = "not a regular file";
        } else if (static_cast<std::uint64_t>(st.st_size) > file_limit) {
            why = "larger than " + std::to_string(file_limit) + " bytes";
        } else {
            char buffer[4096];
            for (;;) {
                const auto n = ::read(fd.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = std::strerror(errno);
                    break;
                }
                if (n == 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
                if (text.size() > file_limit) {
                    why = "larger than " + std::to_string(file_limit) + " bytes";
                    break;
                }
            }
            if (why.empty()) found = parse_pending_state_file(text, steady::now(), wall::now(), why);
        }
    }
    fd.reset();
    if (folder_in_place) {
        // Not ours to delete (it may hold anything): moved aside, so that the
        // state can be written where a restarted service looks for it.
        auto aside = std::filesystem::path(file.string() + ".folder");
        // Tries .folder, then .folder2 up to .folder99. If all are taken the last is used anyway,
        // and rename decides: it can replace an empty folder but fails on one that holds
        // something.
        for (int n = 2;
             std::filesystem::symlink_status(aside).type() != std::filesystem::file_type::not_found && n < 100; ++n)
            aside = std::filesystem::path(file.string() + ".folder" + std::to_string(n));
        if (::rename(file.c_str(), aside.c_str()) == 0) {
            log_err("[Error] pending change file " + log_value(file.string()) + " is a folder: moved aside to " +
                    log_value(aside.string()));
        } else {
            log_err("[Error] pending change file " + log_value(file.string()) +
                    " is a folder and cannot be moved "
                    "aside (" +
                    std::strerror(errno) + "): a pending change cannot be kept there until it is removed");
        }
    }
    if (!why.empty()) {
        // A file of ours that cannot be used must not keep the service from
        // starting: NetworkManager still rolls the change back on time.
        log_err("[Error] pending change file " + log_value(file.string()) + " ignored and removed: " + log_value(why));
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    if (found && found->pending) {
        log_out("[Debug] pending change of '" + log_value(found->pending->connection) + "' found in " +
                log_value(file.string()) + ": " + std::to_string(found->pending->seconds_left(steady::now())) +
                " s left");
    }
    {
        std::lock_guard lock(mutex_);
        file_ = file;
        if (found) {
            change_ = std::move(found->pending);
            last_ = std::move(found->last);
        }
        ++version_;
    }
    // A change found pending is not judged by its deadline here: the watcher
    // asks NetworkManager and the kernel at once.
    forget_old();
}

PendingChanges& PendingChanges::of_process() {
    static PendingChanges* slot = new PendingChanges;  // never destroyed: handlers may run at exit
    return *slot;
}

std::string pending_change_json(const PendingState& state, steady::time_point now) {
    json::object o;
    if (state.pending) {
        put_change(o, *state.pending);
        o["seconds_left"] = state.pending->seconds_left(now);
    }
    if (state.last) {
        json::object last;
        last["outcome"] = outcome_name(state.last->outcome);
        put_change(last, state.last->change);
        if (state.last->now_ip) last["now_ip"] = *state.last->now_ip;
        last["seconds_ago"] = state.last->seconds_ago(now);
        o["last"] = std::move(last);
    }
    return json::serialize(o);
}

std::string pending_state_file_text(const PendingState& state, steady::time_point steady_now,
                                    wall::time_point wall_now) {
    json::object o;
    if (state.pending) {
        json::object pending;
        put_change(pending, *state.pending);
        pending["checkpoint"] = state.pending->checkpoint;
        pending["deadline_us"] = wall_us(state.pending->deadline, steady_now, wall_now);
        o["pending"] = std::move(pending);
    }
    if (state.last) {
        json::object last;
        put_change(last, state.last->change);
        last["checkpoint"] = state.last->change.checkpoint;
        last["deadline_us"] = wall_us(state.last->change.deadline, steady_now, wall_now);
        last["outcome"] = outcome_name(state.last->outcome);
        last["ended_us"] = wall_us(state.last->ended, steady_now, wall_now);
        if (state.last->now_ip) last["now_ip"] = *state.last->now_ip;
        o["last"] = std::move(last);
    }
    return json::serialize(o) + "\n";
}

// Either part may be absent, and {} is a valid empty state, but one bad part refuses the whole
// file, so a half-read state is not returned. why is set whenever the result is nullopt.
std::optional<PendingState> parse_pending_state_file(std::string_view text, steady::time_point steady_now,
                                                     wall::time_point wall_now, std::string& why) {
    boost::system::error_code ec;
    const json::value value = json::parse(text, ec);
    if (ec || !value.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    const auto& o = value.as_object();
    PendingState state;
    for (const char* member : {"pending", "last"}) {
        const auto* v = o.if_contains(member);
        if (!v) continue;
        const auto* part = v->if_object();
        PendingChange change;
        std::string missing;
        const auto deadline = part ? take_time(*part, "deadline_us") : std::nullopt;
        if (!part || !take_change(*part, change, missing) || !deadline) {
            why = std::string("\"") + member + "\": " + (missing.empty() ? "no \"deadline_us\"" : missing);
            return std::nullopt;
        }
        // A deadline that passed while the service was down lies before steady_now; seconds_left
        // then gives 0, and the change is still taken as pending.
        change.deadline = steady_at(*deadline, steady_now, wall_now);
        if (std::string_view(member) == "pending") {
            state.pending = std::move(change);
            continue;
        }
        const auto* outcome_text = part->if_contains("outcome");
        const auto outcome =
            outcome_text && outcome_text->is_string() ? outcome_named(outcome_text->as_string()) : std::nullopt;
        const auto ended = take_time(*part, "ended_us");
        if (!outcome || !ended) {
            why = "\"last\": no \"outcome\" or \"ended_us\"";
            return std::nullopt;
        }
        state.last = EndedChange{std::move(change), *outcome, steady_at(*ended, steady_now, wall_now)};
        if (const auto* now_ip = part->if_contains("now_ip"); now_ip && now_ip->is_string())
            state.last->now_ip = std::string(now_ip->as_string());
    }
    return state;
}

// systemd sets RUNTIME_DIRECTORY for units with RuntimeDirectory=. "/run/a:/run/b" gives
// /run/a/pending-change.json; a value that is unset, empty or starts with a colon gives nullopt.
std::optional<std::filesystem::path> pending_state_file_from_environment() {
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (!folders || !*folders) return std::nullopt;
    // Several RuntimeDirectory= folders come separated by colons.
    const std::string_view first = std::string_view(folders).substr(0, std::string_view(folders).find(':'));
    if (first.empty()) return std::nullopt;
    return std::filesystem::path(first) / file_name;
}

}  // namespace kvm
