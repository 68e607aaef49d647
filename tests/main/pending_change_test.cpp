#include "main/pending_change.h"
#include "main/pending_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kvm {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;
namespace fs = std::filesystem;

const std::string checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/7";

PendingChange change_until(steady::time_point deadline, std::string connection = "Wired connection 1") {
    return PendingChange{std::move(connection), "eth0",          checkpoint, "192.168.1.10", "192.168.1.1", false,
                         "192.168.1.77",        "192.168.1.254", deadline};
}

const std::string change_members =
    R"("connection":"Wired connection 1","device":"eth0","old_ip":"192.168.1.10","old_gw":"192.168.1.1",)"
    R"("old_auto":false,"new_ip":"192.168.1.77","new_gw":"192.168.1.254")";

TEST(PendingChangeJson, TellsThePendingChangeAndTheLastOutcome) {
    const auto now = steady::now();
    struct Case {
        const char* what;
        PendingState state;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "{}"},
        {"pending, seconds rounded up",
         {change_until(now + 119500ms), std::nullopt},
         "{" + change_members + R"(,"seconds_left":120})"},
        {"ended, seconds rounded down",
         {std::nullopt, EndedChange{change_until(now), ChangeOutcome::lost, now - 61900ms}},
         R"({"last":{"outcome":"lost",)" + change_members + R"(,"seconds_ago":61}})"},
        {"both",
         {change_until(now + 30s, "B"), EndedChange{change_until(now), ChangeOutcome::kept, now}},
         R"({"connection":"B","device":"eth0","old_ip":"192.168.1.10","old_gw":"192.168.1.1","old_auto":false,)"
         R"("new_ip":"192.168.1.77","new_gw":"192.168.1.254","seconds_left":30,"last":{"outcome":"kept",)" +
             change_members + R"(,"seconds_ago":0}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(pending_change_json(c.state, now), c.json) << c.what;
}

TEST(PendingChanges, ATimedOutChangeIsShownRolledBackAndAnOutcomeForTenMinutes) {
    PendingChanges slot;
    std::optional<PendingChange> busy;
    ASSERT_TRUE(slot.reserve(busy));
    const auto deadline = steady::now() + 60s;
    slot.settle(change_until(deadline));

    auto shown = slot.state(deadline - 1s);
    ASSERT_TRUE(shown.pending);
    EXPECT_FALSE(shown.last);
    shown = slot.state(deadline);
    EXPECT_FALSE(shown.pending);
    ASSERT_TRUE(shown.last);
    EXPECT_EQ(shown.last->outcome, ChangeOutcome::rolled_back);
    EXPECT_EQ(shown.last->seconds_ago(deadline + 5s), 5);
    EXPECT_TRUE(slot.state(deadline + outcome_told_for - 1s).last);
    EXPECT_FALSE(slot.state(deadline + outcome_told_for).last);
}

TEST(PendingChanges, EndsOnlyTheChangeOfItsCheckpointAndNoneBeingKept) {
    PendingChanges slot;
    std::optional<PendingChange> busy;
    ASSERT_TRUE(slot.reserve(busy));
    slot.settle(change_until(steady::now() + 60s));
    EXPECT_FALSE(slot.end("/org/freedesktop/NetworkManager/Checkpoint/8", ChangeOutcome::lost));
    EXPECT_TRUE(slot.current());

    // Taken out to be kept: a watcher that finds the checkpoint gone (the
    // keep destroyed it) must not call it lost.
    auto taken = slot.take_for_keeping();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(slot.end(checkpoint, ChangeOutcome::lost));
    EXPECT_FALSE(slot.reserve(busy)) << "held while the keep runs";
    // A page that asks meanwhile still sees it pending, not "nothing and no outcome".
    const auto meanwhile = slot.state(std::chrono::steady_clock::now());
    ASSERT_TRUE(meanwhile.pending);
    EXPECT_EQ(meanwhile.pending->checkpoint, checkpoint);
    EXPECT_FALSE(meanwhile.last);
    slot.end_keeping(ChangeOutcome::kept, std::move(*taken));
    ASSERT_TRUE(slot.last());
    EXPECT_EQ(slot.last()->outcome, ChangeOutcome::kept);
    EXPECT_FALSE(slot.current());
    EXPECT_TRUE(slot.reserve(busy));
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kvm-pending-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A restarted process takes the state from the file, with the deadline and
// the end where they were on the wall clock.
TEST(PendingChanges, TheFileCarriesTheStateAcrossARestart) {
    TempFolder folder;
    const auto file = folder.path() / "pending-change.json";
    const auto deadline = steady::now() + 90s;
    {
        PendingChanges before;
        before.keep_in(file);
        EXPECT_FALSE(fs::exists(file)) << "nothing to tell";
        std::optional<PendingChange> busy;
        ASSERT_TRUE(before.reserve(busy));
        before.settle(change_until(deadline));
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    PendingChanges after;
    after.keep_in(file);
    const auto pending = after.current();
    ASSERT_TRUE(pending) << read_text(file);
    EXPECT_EQ(pending->checkpoint, checkpoint);
    EXPECT_EQ(pending->connection, "Wired connection 1");
    EXPECT_LT(std::chrono::abs(pending->deadline - deadline), 50ms);

    ASSERT_TRUE(after.end(checkpoint, ChangeOutcome::lost));
    PendingChanges third;
    third.keep_in(file);
    EXPECT_FALSE(third.current());
    ASSERT_TRUE(third.last()) << read_text(file);
    EXPECT_EQ(third.last()->outcome, ChangeOutcome::lost);
    EXPECT_EQ(third.last()->change.new_ip, "192.168.1.77");
}

// A file that is not ours to read never stops a start: it is logged and
// removed, and nothing is pending.
TEST(PendingChanges, AFileThatCannotBeUsedIsRemoved) {
    const auto now = wall::now();
    const auto us =
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>((now + 60s).time_since_epoch()).count());
    const std::string good_members = R"("connection":"c","device":"eth0","checkpoint":"/x","old_ip":"",)"
                                     R"("old_gw":"","old_auto":false,"new_ip":"1.2.3.4","new_gw":"")";
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"cut short", R"({"pending":{"connection":"c","dev)"},
        {"not an object", "[1,2]"},
        {"a member missing", R"({"pending":{"connection":"c","deadline_us":)" + us + "}}"},
        {"a member of another type", R"({"pending":{)" + good_members + R"(,"deadline_us":"soon"}})"},
        {"an unknown outcome",
         R"({"last":{)" + good_members + R"(,"deadline_us":)" + us + R"(,"outcome":"maybe","ended_us":)" + us + "}}"},
        {"too large", std::string(100 * 1024, ' ') + "{}"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto file = folder.path() / "pending-change.json";
        std::ofstream(file) << c.text;
        PendingChanges slot;
        slot.keep_in(file);
        EXPECT_FALSE(slot.current()) << c.what;
        EXPECT_FALSE(slot.last()) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        std::string why;
        if (c.text.size() < 1000) {
            EXPECT_FALSE(parse_pending_state_file(c.text, steady::now(), now, why)) << c.what;
        }
    }
    // A folder where the file should be: still no reason not to start.
    TempFolder folder;
    fs::create_directory(folder.path() / "pending-change.json");
    PendingChanges slot;
    slot.keep_in(folder.path() / "pending-change.json");
    EXPECT_FALSE(slot.current());
}

Result<std::vector<std::string>> held(std::vector<std::string> paths) { return paths; }

// The watcher's step: what NetworkManager holds decides how a change ended.
TEST(ReconcilePending, AChangeWhoseCheckpointIsGoneEndsLostOrRolledBack) {
    struct Case {
        const char* what;
        std::chrono::milliseconds left;  // until the deadline
        Result<std::vector<std::string>> listed;
        std::optional<ChangeOutcome> outcome;  // nothing: still pending
    };
    const std::vector<Case> cases = {
        {"held", 30s, held({"/other", checkpoint}), std::nullopt},
        {"gone before its time", 30s, held({"/org/freedesktop/NetworkManager/Checkpoint/1"}), ChangeOutcome::lost},
        {"NetworkManager cannot be asked", 30s, fail("NetworkManager is not running"), std::nullopt},
        {"its time ran out", -1ms, held({checkpoint}), ChangeOutcome::rolled_back},
    };
    for (const auto& c : cases) {
        PendingChanges slot;
        std::optional<PendingChange> busy;
        ASSERT_TRUE(slot.reserve(busy));
        slot.settle(change_until(steady::now() + c.left));
        int asked = 0;
        bool asking_failed = false;
        reconcile_pending(
            slot,
            [&] {
                ++asked;
                return c.listed;
            },
            asking_failed);
        EXPECT_EQ(asked, c.left > 0ms ? 1 : 0) << c.what;
        EXPECT_EQ(slot.current().has_value(), !c.outcome) << c.what;
        if (c.outcome) {
            ASSERT_TRUE(slot.last()) << c.what;
            EXPECT_EQ(slot.last()->outcome, *c.outcome) << c.what;
        }
        EXPECT_EQ(asking_failed, !c.listed) << c.what;
    }
}

}  // namespace
}  // namespace kvm
