/*
 * Tests the life of a pending network change: a PendingChanges slot is reserved, settled with a
 * PendingChange, then ended by end(), or taken out for keeping and closed by end_keeping(). The
 * slot also writes its state to a file, which another slot reads as a restarted process would. The
 * remaining tests cover what leads to an ending: the route table and the kernel's addresses give a
 * DeviceHolds, the facts give an outcome, and reconcile_pending() joins these steps using a
 * listing and a device reader passed in. Deadlines are shifted or times passed in, so no test
 * waits for one.
 */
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

// Only the deadline and the connection name vary; the addresses, the device and the checkpoint are
// what the expected texts below are built on, so changing one here means changing change_members
// and the sentences too.
PendingChange change_until(steady::time_point deadline, std::string connection = "Wired connection 1") {
    return PendingChange{std::move(connection), "eth0",          checkpoint, "192.168.1.10", "192.168.1.1", false,
                         "192.168.1.77",        "192.168.1.254", deadline};
}

// The members of change_until() as the JSON tells them, in this order. The checkpoint is not among
// them: it is written to the state file but not told to a page.
const std::string change_members =
    R"("connection":"Wired connection 1","device":"eth0","old_ip":"192.168.1.10","old_gw":"192.168.1.1",)"
    R"("old_auto":false,"new_ip":"192.168.1.77","new_gw":"192.168.1.254")";

TEST(PendingChangeJson, TellsThePendingChangeAndTheLastOutcome) {
    // The same instant is used to build the cases and to print them, so the seconds come out exact
    // however slowly the test runs.
    const auto now = steady::now();
    struct Case {
        const char* what;
        PendingState state;
        std::string json;
    };
    // Both roundings are visible in the numbers: 119.5 s left is told as 120, and an end 61.9 s
    // ago is told as 61. An empty state gives an empty object, and "last" follows the pending
    // members when both are there.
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

// Only the facts end a change: past its deadline it stays pending (0 s
// left) until NetworkManager and the device are found to have ended it.
TEST(PendingChanges, APendingChangeOutlivesItsDeadlineAndAnOutcomeIsToldForTenMinutes) {
    PendingChanges slot;
    std::optional<PendingChange> busy;
    // A slot has to be reserved before a change is settled in it. When reserve() refuses, it puts
    // the change that holds the slot into its argument, which is checked further down.
    ASSERT_TRUE(slot.reserve(busy));
    const auto deadline = steady::now() + 60s;
    slot.settle(change_until(deadline));

    // state() takes the time to judge by, so the test can look five seconds past the deadline
    // without waiting a minute.
    auto shown = slot.state(deadline + 5s);
    ASSERT_TRUE(shown.pending);
    EXPECT_EQ(shown.pending->seconds_left(deadline + 5s), 0);
    EXPECT_FALSE(shown.last);
    // A change past its deadline still holds the slot, so a second change cannot start while the
    // first one's end is unknown.
    EXPECT_FALSE(slot.reserve(busy));
    ASSERT_TRUE(busy);

    const auto ended = slot.end(checkpoint, ChangeOutcome::rolled_back, "192.168.1.10");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->now_ip, "192.168.1.10");
    // end() stamps the time itself, so the later moments are counted from that stamp and not from
    // the deadline, which still lies about a minute ahead.
    const auto at = ended->ended;
    shown = slot.state(at + 5s);
    EXPECT_FALSE(shown.pending);
    ASSERT_TRUE(shown.last);
    EXPECT_EQ(shown.last->outcome, ChangeOutcome::rolled_back);
    EXPECT_EQ(shown.last->seconds_ago(at + 5s), 5);
    // The limit is exclusive: one second before outcome_told_for the outcome is still told, and
    // exactly at it the outcome is gone.
    EXPECT_TRUE(slot.state(at + outcome_told_for - 1s).last);
    EXPECT_FALSE(slot.state(at + outcome_told_for).last);
}

TEST(PendingChanges, EndsOnlyTheChangeOfItsCheckpointAndNoneBeingKept) {
    PendingChanges slot;
    std::optional<PendingChange> busy;
    ASSERT_TRUE(slot.reserve(busy));
    slot.settle(change_until(steady::now() + 60s));
    // Checkpoint 8 is not the pending change's checkpoint 7, so end() returns nothing and the
    // change stays. A late finding about an earlier change cannot end the current one.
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
    // The taken change is handed back by move, so taken must not be read after this line; the slot
    // records the outcome and is free again for the next reserve().
    slot.end_keeping(ChangeOutcome::kept, std::move(*taken));
    ASSERT_TRUE(slot.last());
    EXPECT_EQ(slot.last()->outcome, ChangeOutcome::kept);
    EXPECT_FALSE(slot.current());
    EXPECT_TRUE(slot.reserve(busy));
}

// A folder of its own for each test, removed with all it holds when the object goes out of scope,
// also when a failed assertion leaves the test early.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kvm-pending-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, so it needs a writable
        // string, and path_ is copied from it only after the call.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Gives an empty string when the file cannot be opened, so it can also be used in failure messages
// about a file that may not exist.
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
        // The state file may be read and written by its owner alone; masking with perms::all
        // leaves just the permission bits for the comparison.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The first slot is gone by now, as after a process has ended, so all that this one knows
    // comes from the file.
    PendingChanges after;
    after.keep_in(file);
    const auto pending = after.current();
    ASSERT_TRUE(pending) << read_text(file);
    EXPECT_EQ(pending->checkpoint, checkpoint);
    EXPECT_EQ(pending->connection, "Wired connection 1");
    // The steady deadline is stored as wall clock time and turned back on reading, with both
    // clocks read again, so it returns nearly but not exactly equal.
    EXPECT_LT(std::chrono::abs(pending->deadline - deadline), 50ms);

    ASSERT_TRUE(after.end(checkpoint, ChangeOutcome::lost));
    // A third slot shows that end() rewrote the file as well: it finds no pending change but the
    // outcome, with the members of the change that ended.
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
    // A wall clock deadline one minute ahead, in microseconds as the file holds it, so that no
    // case is refused for its time instead of for the defect it is named after.
    const auto us =
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>((now + 60s).time_since_epoch()).count());
    // Everything a change needs in the file except its deadline; the cases add that themselves, so
    // each one differs from a usable text in one thing.
    const std::string good_members = R"("connection":"c","device":"eth0","checkpoint":"/x","old_ip":"",)"
                                     R"("old_gw":"","old_auto":false,"new_ip":"1.2.3.4","new_gw":"")";
    struct Case {
        const char* what;
        std::string text;
    };
    // The last text is valid JSON, blanks followed by an empty object, so it is in the table for
    // its size alone.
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
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // keep_in() reads it.
        std::ofstream(file) << c.text;
        PendingChanges slot;
        slot.keep_in(file);
        EXPECT_FALSE(slot.current()) << c.what;
        EXPECT_FALSE(slot.last()) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        std::string why;
        // The short texts also go straight to the parser, which has to refuse them by itself; the
        // large one is tried only through keep_in().
        if (c.text.size() < 1000) {
            EXPECT_FALSE(parse_pending_state_file(c.text, steady::now(), now, why)) << c.what;
        }
    }
    // A folder where the file should be: still no reason not to start. It is
    // not ours to delete: moved aside, with what it holds, so that the state
    // can be written in its place.
    TempFolder folder;
    const auto file = folder.path() / "pending-change.json";
    fs::create_directory(file);
    std::ofstream(file / "note") << "someone's";
    PendingChanges slot;
    slot.keep_in(file);
    EXPECT_FALSE(slot.current());
    EXPECT_EQ(read_text(folder.path() / "pending-change.json.folder" / "note"), "someone's");
    std::optional<PendingChange> busy;
    ASSERT_TRUE(slot.reserve(busy));
    slot.settle(change_until(steady::now() + 60s));
    EXPECT_TRUE(fs::is_regular_file(file));
}

// A state that could not be written (the runtime folder gone, or full) is
// written by the watcher's next step that can; and a file taken away while
// the change waits is written again.
TEST(PendingChanges, AStateThatCouldNotBeWrittenIsWrittenOnceItCan) {
    TempFolder folder;
    const auto run = folder.path() / "run";
    fs::create_directory(run);
    const auto file = run / "pending-change.json";
    PendingChanges slot;
    slot.keep_in(file);
    // fs::remove deletes an empty folder only. This one is empty because keep_in() writes no file
    // while there is nothing to tell.
    fs::remove(run);
    std::optional<PendingChange> busy;
    ASSERT_TRUE(slot.reserve(busy));
    testing::internal::CaptureStderr();
    // The write fails but the change is still settled in memory; the two store_again() calls then
    // fail the same way and must not add to the log.
    slot.settle(change_until(steady::now() + 60s));
    slot.store_again();
    slot.store_again();
    const auto err = testing::internal::GetCapturedStderr();
    // The first and the last occurrence are at the same place when there is exactly one, but also
    // when there is none, so the next line is needed to rule that out.
    EXPECT_EQ(err.find("[Error] cannot write"), err.rfind("[Error] cannot write")) << "logged once: " << err;
    EXPECT_NE(err.find("[Error] cannot write"), std::string::npos) << err;

    fs::create_directory(run);
    slot.store_again();
    PendingChanges restarted;
    restarted.keep_in(file);
    ASSERT_TRUE(restarted.current()) << "written once the folder was back";

    fs::remove(file);
    // The last write succeeded, so nothing is outstanding here; store_again() still has to notice
    // that the file is missing.
    slot.store_again();
    EXPECT_TRUE(fs::is_regular_file(file)) << "written again after it was taken away";
}

// Wraps the paths as a successful listing, the counterpart of fail() in the tables below.
Result<std::vector<std::string>> held(std::vector<std::string> paths) { return paths; }

// How a change ends, from the facts alone: every combination of checkpoint
// held or gone, NetworkManager up, down or not answering, the device at the
// old, the new, another or an indistinguishable address, before and after
// the deadline.
TEST(DecideOutcome, TheFactsDecideAndTheClockOnlyWhereTheKernelCannotTell) {
    using NM = NetworkManagerIs;
    using D = DeviceHolds;
    // An empty optional stands for no decision: the change stays pending.
    const std::optional<ChangeOutcome> pending;
    const auto rolled_back = std::optional(ChangeOutcome::rolled_back);
    const auto lost = std::optional(ChangeOutcome::lost);
    struct Row {
        NM nm;
        bool held;
        D device;
        // The outcomes expected before and after the deadline. They differ only in the rows where
        // the device shows both addressings and the checkpoint is gone: too early for a rollback
        // it counts as lost, afterwards as rolled back.
        std::optional<ChangeOutcome> before, after;  // the deadline
    };
    const std::vector<Row> table = {
        // Held: NetworkManager rolls it back on its own time, whatever the device shows.
        {NM::running, true, D::old_addressing, pending, pending},
        {NM::running, true, D::new_addressing, pending, pending},
        {NM::running, true, D::neither, pending, pending},
        {NM::running, true, D::both, pending, pending},
        // Gone: the device tells.
        {NM::running, false, D::old_addressing, rolled_back, rolled_back},
        {NM::running, false, D::new_addressing, lost, lost},
        {NM::running, false, D::neither, lost, lost},
        {NM::running, false, D::both, lost, rolled_back},
        // Not running: its checkpoints went with it.
        {NM::not_running, false, D::old_addressing, rolled_back, rolled_back},
        {NM::not_running, false, D::new_addressing, lost, lost},
        {NM::not_running, false, D::neither, lost, lost},
        {NM::not_running, false, D::both, lost, rolled_back},
        {NM::not_running, true, D::new_addressing, lost, lost},  // "held" means nothing without it
        // Not answering: nothing is known, nothing is decided.
        {NM::not_answering, false, D::old_addressing, pending, pending},
        {NM::not_answering, false, D::new_addressing, pending, pending},
        {NM::not_answering, true, D::neither, pending, pending},
    };
    for (const auto& row : table) {
        // Each row runs twice, with the deadline still ahead and with it past, so a row holds two
        // expectations for the same facts.
        for (const bool past : {false, true}) {
            const ChangeFacts facts{row.nm, row.held, row.device, past};
            EXPECT_EQ(decide_outcome(facts), past ? row.after : row.before)
                << "NetworkManager " << static_cast<int>(row.nm) << ", held " << row.held << ", device "
                << static_cast<int>(row.device) << ", past the deadline " << past;
        }
    }
}

TEST(DeviceHolds, TheKernelsAddressesAndGatewayNameTheAddressing) {
    auto to = [](std::string old_ip, std::string old_gw, std::string new_ip, std::string new_gw) {
        return PendingChange{"c",
                             "eth0",
                             checkpoint,
                             std::move(old_ip),
                             std::move(old_gw),
                             false,
                             std::move(new_ip),
                             std::move(new_gw),
                             steady::now()};
    };
    // The gateway is left empty by default, so those cases are decided by the addresses alone.
    auto kernel = [](std::vector<std::string> addresses, std::string gateway = "") {
        return DeviceAddressing{true, std::move(addresses), std::move(gateway)};
    };
    struct Case {
        const char* what;
        PendingChange change;
        DeviceAddressing found;
        DeviceHolds holds;
    };
    const std::vector<Case> cases = {
        {"old", to("192.168.1.10", "192.168.1.1", "192.168.1.77", "192.168.1.1"), kernel({"192.168.1.10"}),
         DeviceHolds::old_addressing},
        {"new beside another", to("192.168.1.10", "", "192.168.1.77", ""), kernel({"10.0.0.1", "192.168.1.77"}),
         DeviceHolds::new_addressing},
        {"another", to("192.168.1.10", "", "192.168.1.77", ""), kernel({"10.9.9.9"}), DeviceHolds::neither},
        {"none", to("192.168.1.10", "", "192.168.1.77", ""), kernel({}), DeviceHolds::neither},
        {"a device that had none has none again", to("", "", "192.168.1.77", ""), kernel({}),
         DeviceHolds::old_addressing},
        {"to automatic: a lease", to("192.168.1.10", "", "0.0.0.0", ""), kernel({"192.168.1.57"}),
         DeviceHolds::new_addressing},
        {"to automatic: the old static one", to("192.168.1.10", "", "0.0.0.0", ""), kernel({"192.168.1.10"}),
         DeviceHolds::old_addressing},
        {"same address, old gateway", to("192.168.1.10", "192.168.1.1", "192.168.1.10", "192.168.1.254"),
         kernel({"192.168.1.10"}, "192.168.1.1"), DeviceHolds::old_addressing},
        {"same address, new gateway", to("192.168.1.10", "192.168.1.1", "192.168.1.10", "192.168.1.254"),
         kernel({"192.168.1.10"}, "192.168.1.254"), DeviceHolds::new_addressing},
        {"same address and gateway", to("192.168.1.10", "192.168.1.1", "192.168.1.10", "192.168.1.1"),
         kernel({"192.168.1.10"}, "192.168.1.1"), DeviceHolds::both},
    };
    for (const auto& c : cases) EXPECT_EQ(device_holds(c.change, c.found), c.holds) << c.what;
}

TEST(ParseDefaultGateway, TakesTheDefaultRouteOfTheDevice) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t0000140A\t00000000\t0001\t0\t0\t101\t0000FFFF\t0\t0\t0\n"
        "eth0\t00000000\t010AA8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth1\t00000000\t0100140A\t0003\t0\t0\t101\t00000000\t0\t0\t0\n";
    EXPECT_EQ(parse_default_gateway(table, "eth0"), "192.168.10.1");
    EXPECT_EQ(parse_default_gateway(table, "eth1"), "10.20.0.1");
    EXPECT_EQ(parse_default_gateway(table, "eth2"), "");
    // A text without a complete route row gives an empty gateway, the same as a device with no
    // default route.
    EXPECT_EQ(parse_default_gateway("Iface\teth0\n", "eth0"), "");
}

// The watcher's step, with NetworkManager and the kernel given.
TEST(ReconcilePending, EndsAChangeAsTheFactsSayAndLogsWhatTheDeviceHolds) {
    struct Case {
        const char* what;
        std::chrono::milliseconds left;  // until the deadline
        Result<std::vector<std::string>> listed;
        std::vector<std::string> device;
        std::optional<ChangeOutcome> outcome;  // nothing: still pending
        // How many calls of reconcile_pending() it takes. With the deadline past, the checkpoint
        // gone and the device still at the new address, the first call leaves the change pending
        // and the second calls it lost, which gives a rollback under way time to reach the device.
        int steps;                             // until it ends
    };
    const std::vector<Case> cases = {
        {"held", 30s, held({"/other", checkpoint}), {"192.168.1.77"}, std::nullopt, 1},
        {"held past the deadline", -1s, held({checkpoint}), {"192.168.1.77"}, std::nullopt, 1},
        {"gone, device at the new address",
         30s,
         held({"/org/freedesktop/NetworkManager/Checkpoint/1"}),
         {"192.168.1.77"},
         ChangeOutcome::lost,
         1},
        {"gone at its time, device back", -1s, held({}), {"192.168.1.10"}, ChangeOutcome::rolled_back, 1},
        {"gone at its time, device not back yet: looked at twice",
         -1s,
         held({}),
         {"192.168.1.77"},
         ChangeOutcome::lost,
         2},
        {"NetworkManager not running",
         30s,
         fail("NetworkManager is not running"),
         {"192.168.1.77"},
         ChangeOutcome::lost,
         1},
        {"NetworkManager not answering",
         -1s,
         fail("NetworkManager did not answer in time"),
         {"192.168.1.10"},
         std::nullopt,
         1},
    };
    for (const auto& c : cases) {
        PendingChanges slot;
        std::optional<PendingChange> busy;
        ASSERT_TRUE(slot.reserve(busy));
        slot.settle(change_until(steady::now() + c.left));
        // Carried from step to step within one case, as the second look depends on the first, and
        // made new for each case so that none inherits another's findings.
        ReconcileMemory memory;
        std::vector<std::string> read;
        for (int step = 0; step < c.steps; ++step) {
            // Checked before every step, so a change that ends one step too early fails here and
            // not only in the final state.
            EXPECT_TRUE(slot.current()) << c.what << ": ended after " << step << " steps";
            // The listing and the device reader stand in for NetworkManager and the kernel. The
            // reader notes each device it is asked for.
            reconcile_pending(
                slot, [&] { return c.listed; },
                [&](const std::string& device) {
                    read.push_back(device);
                    return DeviceAddressing{true, c.device, ""};
                },
                memory);
        }
        // Every step reads the device exactly once, also when the checkpoint is still held or
        // NetworkManager does not answer.
        EXPECT_EQ(read, std::vector<std::string>(static_cast<std::size_t>(c.steps), "eth0")) << c.what;
        EXPECT_EQ(slot.current().has_value(), !c.outcome) << c.what;
        if (c.outcome) {
            ASSERT_TRUE(slot.last()) << c.what;
            EXPECT_EQ(slot.last()->outcome, *c.outcome) << c.what;
            EXPECT_EQ(slot.last()->now_ip, c.device.front()) << c.what;
        }
        // Only a failure to answer counts as failed asking. That NetworkManager is not running is
        // a finding in itself, from which the change can be ended. The error is read only when the
        // listing failed.
        EXPECT_EQ(memory.asking_failed, !c.listed && c.listed.error().reason != "NetworkManager is not running")
            << c.what;
    }
}

TEST(EndedSentence, SaysWhatTheDeviceHolds) {
    const auto change = change_until(steady::now());
    auto ended = [&](ChangeOutcome outcome, std::optional<std::string> now_ip) {
        return ended_sentence(EndedChange{change, outcome, steady::now(), std::move(now_ip)});
    };
    EXPECT_EQ(ended(ChangeOutcome::rolled_back, "192.168.1.10"),
              "The change of 'Wired connection 1' was rolled back by NetworkManager: eth0 is at 192.168.1.10 again");
    // The beginning shared by every sentence about a lost change; what follows depends on the
    // address the device holds now.
    const std::string lost =
        "The change of 'Wired connection 1' can no longer be rolled back: NetworkManager no "
        "longer holds its checkpoint (it was stopped or restarted, or the checkpoint was removed)";
    // The new address is found within a comma-separated list, so the change is said to stay. An
    // address that is neither old nor new is named, and an empty text becomes "no address".
    EXPECT_EQ(ended(ChangeOutcome::lost, "10.0.0.1,192.168.1.77"),
              lost + ", so the change stays: eth0 is at 10.0.0.1,192.168.1.77");
    EXPECT_EQ(ended(ChangeOutcome::lost, "10.9.9.9"),
              lost + "; eth0 holds neither the old nor the new address, but 10.9.9.9");
    EXPECT_EQ(ended(ChangeOutcome::lost, ""),
              lost + "; eth0 holds neither the old nor the new address, but no address");
}

}  // namespace
}  // namespace kvm
