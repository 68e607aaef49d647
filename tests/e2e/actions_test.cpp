// The action routes of the shipped binary: POST /devdesc, /setip and /close.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace kvm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// The names of a ZIP archive's entries, as unzip lists them.
std::vector<std::string> zip_entries(const fs::path& zip) {
    std::vector<std::string> names;
    // In this mode unzip prints one bare name per line. The path stands between single quotes for
    // the shell, so it must not contain one itself.
    std::string cmd = "unzip -Z1 '" + zip.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    // When the command cannot be started the list stays empty, and the callers' comparisons with
    // named entries then fail.
    if (!p) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        names.push_back(s);
    }
    ::pclose(p);
    // Sorting makes the result independent of the order in the archive. The order is by byte, so
    // "KELTRA-" comes before "KELTRA_", and expected lists have to follow it.
    std::sort(names.begin(), names.end());
    return names;
}

// Lets unzip unpack every entry in memory and check its checksum. A missing or cut-off archive
// gives a non-zero status as well, so it counts as not sound.
bool zip_is_sound(const fs::path& zip) {
    std::string cmd = "unzip -tq '" + zip.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The extension is the last suffix alone, so a name ending in ".devdesc.xml" is taken too. Names
// are sorted like those of zip_entries, which allows a direct comparison.
std::vector<std::string> xml_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".xml") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs with the simulated host as it stands, with no model or edition written first, and expects
// the files for edition 255.
TEST(Devdesc, PacksTheGeneratedFilesUnderTheirBareNames) {
    Service service;
    auto reply = http("POST", "/devdesc", "ignored body");
    ASSERT_EQ(reply.status, 200u) << service.err();
    EXPECT_EQ(reply.body, "/static/Devdesc.zip");
    EXPECT_FALSE(reply.header("Content-Type").has_value());
    fs::path zip = service.workdir() / "static/Devdesc.zip";
    EXPECT_THAT(zip_entries(zip),
                ElementsAre("KELTRA-VX3568-HMI-255-ARM64.devdesc.xml", "KELTRA_GPIO_1.0.0.3.devdesc.xml"));
    // Holds only if the entries carry no folder prefix and the archive has neither more nor fewer
    // XML files than the folder.
    EXPECT_EQ(zip_entries(zip), xml_files(service.workdir() / "static/devdescs"));
    EXPECT_THAT(service.out(), HasSubstr("do devdesc\n"));

    auto download = http("GET", "/static/Devdesc.zip");
    EXPECT_EQ(download.status, 200u);
    EXPECT_EQ(download.header("Content-Type"), "application/zip");
    // The length on disk shows that the whole archive was sent.
    EXPECT_EQ(download.body.size(), fs::file_size(zip));
    EXPECT_THAT(http("GET", "/static/devdescs/").body, HasSubstr("KELTRA_GPIO_1.0.0.3.devdesc.xml"));
}

TEST(Devdesc, APackageDescriptionNamingFirmwareDoesNotChangeTheModel) {
    // Written before the service starts. The word firmware stands in the description column, while
    // the package name in the second column is a different one.
    sim::write_file("extra-packages", "ii\tkt-codesys-301\t1.0\tall\ttest package for kt-x-firmware devices\n");
    Service service;
    auto reply = http("POST", "/devdesc");
    // Taken away before the checks, so that the extra package does not stay behind for later
    // tests.
    sim::remove_file("extra-packages");
    EXPECT_EQ(reply.status, 200u) << service.err();
    EXPECT_EQ(reply.body, "/static/Devdesc.zip");
    EXPECT_THAT(zip_entries(service.workdir() / "static/Devdesc.zip"),
                ElementsAre("KELTRA-VX3568-HMI-255-ARM64.devdesc.xml", "KELTRA_GPIO_1.0.0.3.devdesc.xml"));
}

// The first model yields three files and the second two, so a leftover of the first run would show
// up as an extra entry.
TEST(Devdesc, RepeatedRunsLeaveOnlyTheLastRunsFiles) {
    sim::write_file("model", "tmx-ec1\n");
    sim::write_file("edition", "117\n");
    Service service;
    ASSERT_EQ(http("POST", "/devdesc").status, 200u);
    fs::path zip = service.workdir() / "static/Devdesc.zip";
    EXPECT_THAT(zip_entries(zip), ElementsAre("KELTRA-TALMOX-EC_20260318.xml", "KELTRA-TMX-EC1-117-ARM64.devdesc.xml",
                                              "KELTRA_GPIO_1.0.0.3.devdesc.xml"));
    // Changed while the service is running: the model and the edition have to be read anew for
    // each request, not kept from the start.
    sim::write_file("model", "vx3568-hmi\n");
    sim::write_file("edition", "241\n");
    ASSERT_EQ(http("POST", "/devdesc").status, 200u);
    EXPECT_THAT(zip_entries(zip),
                ElementsAre("KELTRA-VX3568-HMI-241-ARM64.devdesc.xml", "KELTRA_GPIO_1.0.0.3.devdesc.xml"));
}

TEST(Devdesc, FailedGenerationAnswers500AndRemovesTheOldArchive) {
    Service service;
    ASSERT_EQ(http("POST", "/devdesc").status, 200u);
    fs::path zip = service.workdir() / "static/Devdesc.zip";
    ASSERT_TRUE(fs::exists(zip));
    // The empty string stands for no model file at all, the other value for a file naming a model
    // the service does not know.
    for (const char* model : {"unknown-model", ""}) {
        if (*model) sim::write_file("model", model);
        else sim::remove_file("model");
        auto reply = http("POST", "/devdesc");
        EXPECT_EQ(reply.status, 500u) << model;
        EXPECT_EQ(reply.body, "Create devdesc files failed");
        EXPECT_FALSE(reply.header("Content-Type").has_value());
        // The first round shows that the old archive is removed. In the second it is already gone,
        // and the check shows that none is made.
        EXPECT_FALSE(fs::exists(zip)) << model;
    }
    EXPECT_THAT(service.err(), HasSubstr("[Error] create devdesc files failed\n"));
}

TEST(Devdesc, MissingZipIsA500WithTheShellsMessage) {
    // A PATH with the simulated host programs and every usual program but zip.
    fs::path bin = fs::temp_directory_path() / ("kvm-nozip-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        // With an error code a folder that does not exist gives an empty loop instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            auto name = e.path().filename();
            // The first folder to offer a name wins, much as in a PATH search. The link itself is
            // examined, not its target, because a dangling link would look absent and creating it
            // a second time would throw.
            if (name != "zip" && !fs::exists(fs::symlink_status(bin / name))) fs::create_symlink(e.path(), bin / name);
        }
    }
    // Copied into a string at once, since a later setenv may invalidate the pointer getenv
    // returned.
    std::string old_path = ::getenv("PATH");
    std::string sim_bin = (source_dir() / "sim/bin").string();
    ::setenv("PATH", (sim_bin + ":" + bin.string()).c_str(), 1);
    // Started while the reduced PATH is set. The old value returns right afterwards, so the test
    // process is back to normal before the request is sent.
    Service service;
    ::setenv("PATH", old_path.c_str(), 1);
    auto reply = http("POST", "/devdesc");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "Zip devdesc files failed");
    EXPECT_THAT(service.err(), HasSubstr("[Error] zip devdesc files failed: "));
    EXPECT_THAT(service.err(), HasSubstr("zip"));
    EXPECT_FALSE(fs::exists(service.workdir() / "static/Devdesc.zip"));
    // Removes the links and their folder; the programs they point to are not touched.
    fs::remove_all(bin);
}

// The names a listing of /static/ shows (the href of each entry).
std::set<std::string> static_listing() {
    std::set<std::string> names;
    const std::string page = http("GET", "/static/").body;
    // Each hit moves the position past the six characters of href=" before the next search, or the
    // loop would find the same link forever.
    for (std::size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at)) {
        at += 6;
        std::string name = page.substr(at, page.find('"', at) - at);
        // Cuts the eight characters of "/static/", so "/static/Devdesc.zip" becomes "Devdesc.zip".
        // Folders keep their closing slash, as in "devdescs/".
        if (name.starts_with("/static/")) name.erase(0, 8);
        names.insert(name);
    }
    return names;
}

TEST(Devdesc, OverlappingRequestsEachDownloadAWholeArchive) {
    // Twenty clients each press the button: POST, then GET of the answer. A
    // later POST must never take away or half-write the archive an earlier
    // answer pointed at; the listing never shows the archive being built.
    sim::write_file("model", "tmx-ec1\n");
    Service service;
    // Atomic because this thread sets it while the watcher reads it.
    std::atomic<bool> done{false};
    // Filled by the watcher alone and read here after the join, so it needs no lock.
    std::set<std::string> listed;
    std::thread watcher([&] {
        while (!done) {
            auto names = static_listing();
            // Collects every name seen so far; one that shows up in a single listing and vanishes
            // again is still caught at the end.
            listed.insert(names.begin(), names.end());
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::future<std::pair<HttpReply, HttpReply>>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::async(std::launch::async, [] {
            auto post = http("POST", "/devdesc", {}, {}, 120s);
            // Asks for the path the answer named, while the other clients may be starting runs of
            // their own.
            return std::pair{post, http("GET", post.body, {}, {}, 60s)};
        }));
    int i = 0;
    for (auto& client : clients) {
        auto [post, download] = client.get();
        EXPECT_EQ(post.status, 200u);
        EXPECT_EQ(post.body, "/static/Devdesc.zip");
        ASSERT_EQ(download.status, 200u) << "client " << i;
        // Every download gets its own file, because unzip works on a path and the checks below
        // must see exactly the bytes this client received.
        fs::path copy = service.workdir() / ("download-" + std::to_string(i++) + ".zip");
        std::ofstream(copy, std::ios::binary) << download.body;
        EXPECT_TRUE(zip_is_sound(copy)) << copy;
        // The model tmx-ec1 yields three files, so an archive packed from a half-filled folder
        // would fall short.
        EXPECT_EQ(zip_entries(copy).size(), 3u) << copy;
    }
    done = true;
    watcher.join();
    // Exact equality asks for two things: both finished names were seen at some time, and nothing
    // else ever was.
    EXPECT_EQ(listed, (std::set<std::string>{"Devdesc.zip", "devdescs/"}));
    EXPECT_FALSE(fs::exists(service.workdir() / "static/.devdesc-pack"));
}

// A PATH whose `zip` is the given script, in front of everything else.
class FakeZip {
public:
    // The folder name depends on the process number alone, so two objects alive at once would
    // share and overwrite one folder. PATH is copied before it is changed, for the destructor to
    // put back.
    explicit FakeZip(const std::string& script)
        : dir_(fs::temp_directory_path() / ("kvm-fakezip-" + std::to_string(::getpid()))), old_path_(::getenv("PATH")) {
        fs::create_directories(dir_);
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete before it can be run.
        std::ofstream(dir_ / "zip") << "#!/bin/sh\n" << script << "\n";
        // A newly written file is not executable, and the PATH search would pass over it to the
        // real zip.
        fs::permissions(dir_ / "zip", fs::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    // Restores PATH before deleting the folder, so PATH does not name a folder that is gone.
    ~FakeZip() {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }

private:
    fs::path dir_;
    std::string old_path_;
};

TEST(Devdesc, AFailedZipLeavesNothingBehind) {
    struct Case {
        const char* what;
        const char* script;  // $2 is the archive to make
        // A part of the service's error output that must appear, not the whole of it.
        const char* log;
    };
    const std::vector<Case> cases = {
        {"message on standard output only", "echo 'zip error: Nothing to do! (x)'; exit 12",
         "[Error] zip devdesc files failed: zip error: Nothing to do! (x)\n"},
        {"standard error wins over standard output", "echo progress; echo 'zip I/O error: No space left' >&2; exit 14",
         "[Error] zip devdesc files failed: zip I/O error: No space left\n"},
        {"disk full halfway: a partial archive and a temporary file",
         "printf PK > \"$2\"; printf x > \"${2%/*}/zi4fT9aQ\"; echo 'zip I/O error: No space left on device' >&2;"
         " exit 14",
         "[Error] zip devdesc files failed: zip I/O error: No space left on device\n"},
        {"killed while writing", "printf x > \"${2%/*}/ziK1ll3d\"; kill -KILL $$",
         "[Error] zip devdesc files failed: "},
    };
    for (const auto& c : cases) {
        // Declared before the service, so PATH already leads to the script when the service
        // starts, and the script is deleted only after the service object is gone.
        FakeZip zip(c.script);
        Service service;
        fs::path archive = service.workdir() / "static/Devdesc.zip";
        // Puts an older archive in place, so its absence further down shows removal and not merely
        // that nothing was made. The stream creates no folders, so static/ has to exist once the
        // service is up.
        std::ofstream(archive) << "an archive of an earlier run";
        auto reply = http("POST", "/devdesc");
        EXPECT_EQ(reply.status, 500u) << c.what;
        EXPECT_EQ(reply.body, "Zip devdesc files failed") << c.what;
        EXPECT_THAT(service.err(), HasSubstr(c.log)) << c.what;
        EXPECT_FALSE(fs::exists(archive)) << c.what;
        // The generated folder stays, because generating succeeded and only the packing failed.
        EXPECT_EQ(static_listing(), std::set<std::string>{"devdescs/"}) << c.what;
        // Looked up on disk, since a listing would not show the working folder even if it were
        // left over.
        EXPECT_FALSE(fs::exists(service.workdir() / "static/.devdesc-pack")) << c.what;
    }
}

TEST(Devdesc, LeftoversOfAKilledRunAreRemovedByTheNext) {
    Service service;
    // What a service killed in the middle of packing leaves in the folder.
    fs::path pack = service.workdir() / "static/.devdesc-pack";
    // The nested folder means the clean-up has to work recursively.
    fs::create_directories(pack / "stale");
    std::ofstream(pack / "Devdesc.zip") << "PK partial";
    std::ofstream(pack / "ziAb12Cd") << "zip's temporary file";
    // The files are on disk at this moment, so 404 shows that the working folder is kept from
    // clients rather than merely missing.
    for (const char* target :
         {"/static/.devdesc-pack/ziAb12Cd", "/static/.devdesc-pack/Devdesc.zip", "/static/.devdesc-pack/"})
        EXPECT_EQ(http("GET", target).status, 404u) << target;
    auto reply = http("POST", "/devdesc");
    ASSERT_EQ(reply.status, 200u) << service.err();
    EXPECT_FALSE(fs::exists(pack));
    fs::path zip = service.workdir() / "static/Devdesc.zip";
    EXPECT_TRUE(zip_is_sound(zip));
    // Neither the stale partial archive nor the temporary file has found its way into the new one.
    EXPECT_THAT(zip_entries(zip),
                ElementsAre("KELTRA-VX3568-HMI-255-ARM64.devdesc.xml", "KELTRA_GPIO_1.0.0.3.devdesc.xml"));
}

// Gives no prefix, so the expected change uses /24.
const std::string wired = R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1"})";
// Before a static address is set: the device the connection is active on,
// and whether another device on its link answers to the address.
const Calls probe_10_1_2_3 = {{"nmcli", "connection", "show", "id", "Wired connection 1"},
                              {"systemctl", "start", "keltran-vexa-manager-probe@eth0-10.1.2.3.service"}};
// The full run of a static change, in order. The probe comes before the modification, so the
// question is put while the old settings still stand, and the new settings reach the device with
// the reapply at the end. Each argument is an element of its own, so the blanks in the connection
// name need no quoting.
const Calls static_change = {probe_10_1_2_3[0],
                             probe_10_1_2_3[1],
                             {"nmcli", "connection", "modify", "id", "Wired connection 1", "ipv4.addresses",
                              "10.1.2.3/24", "ipv4.gateway", "10.1.2.1", "ipv4.method", "manual"},
                             {"nmcli", "connection", "show", "id", "Wired connection 1"},
                             {"nmcli", "device", "reapply", "eth0"}};

// Before any change the service asks which checkpoints NetworkManager holds:
// one held by someone else on the device would undo the change.
const std::vector<std::string> checkpoints_query = {"busctl",
                                                    "--system",
                                                    "--auto-start=no",
                                                    "--timeout=5",
                                                    "get-property",
                                                    "org.freedesktop.NetworkManager",
                                                    "/org/freedesktop/NetworkManager",
                                                    "org.freedesktop.NetworkManager",
                                                    "Checkpoints"};

/// `calls` after the checkpoints query.
Calls asked_first(Calls calls) {
    // The list is a copy, so the shared constants such as static_change stay as they are.
    calls.insert(calls.begin(), checkpoints_query);
    return calls;
}

struct SetIpCase {
    const char* what;
    std::string body;
    Headers headers;
    unsigned status;
    // Leaves out the checkpoints query, which asked_first adds. For a refused body it is empty and
    // compared as it is: no command may run at all.
    Calls calls;                // for accepted bodies
    // With a refused body this is the start of the expected reply, and the default then means that
    // the text is not checked.
    std::string answer = "OK";  // for accepted bodies
};

TEST(SetIp, ReadsTheBodyAndChangesTheAddress) {
    const Headers json = {{"Content-Type", "application/json"}};
    const std::vector<SetIpCase> cases = {
        {"object", wired, json, 200, static_change},
        {"array of three", R"(["Wired connection 1","10.1.2.3","10.1.2.1"])", json, 200, static_change},
        {"extra member", R"({"iface":"eth0","connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1"})", json,
         200, static_change},
        {"json suffix type", wired, {{"Content-Type", "application/merge-patch+json"}}, 200, static_change},
        {"automatic",
         R"({"connection":"Wired connection 2","ip":"0.0.0.0","gw":"1.2.3.4"})",
         json,
         200,
         {{"nmcli", "connection", "modify", "id", "Wired connection 2", "ipv4.method", "auto", "ipv4.addresses", "",
           "ipv4.gateway", ""},
          {"nmcli", "connection", "show", "id", "Wired connection 2"},
          {"nmcli", "device", "reapply", "eth1"}}},
        {"unknown connection: nmcli's reason, nothing applied",
         R"({"connection":"nope","ip":"10.1.2.3","gw":"10.1.2.1"})",
         json,
         200,
         {{"nmcli", "connection", "show", "id", "nope"},
          {"nmcli", "connection", "modify", "id", "nope", "ipv4.addresses", "10.1.2.3/24", "ipv4.gateway", "10.1.2.1",
           "ipv4.method", "manual"}},
         "Error: unknown connection 'nope'."},
        {"address nmcli refuses: its reason, nothing applied",
         R"({"connection":"Wired connection 1","ip":"192.168.001.010","gw":"192.168.1.1"})",
         json,
         200,
         {{"nmcli", "connection", "modify", "id", "Wired connection 1", "ipv4.addresses", "192.168.001.010/24",
           "ipv4.gateway", "192.168.1.1", "ipv4.method", "manual"}},
         "Error: failed to modify ipv4.addresses: invalid IP address: Invalid IPv4 address '192.168.001.010'."},
        {"extra member nested 16000 deep, just within the size limit",
         R"({"connection":"Wired connection 1","x":)" + std::string(16000, '[') + std::string(16000, ']') +
             R"(,"ip":"10.1.2.3","gw":"10.1.2.1"})",
         json, 200, static_change},
        {"leading dash stays a name",
         R"({"connection":"-h","ip":"0.0.0.0","gw":""})",
         json,
         200,
         {{"nmcli", "connection", "modify", "id", "-h", "ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway",
           ""}},
         "Error: unknown connection '-h'."},
        {"prefix and name servers",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.0.1","prefix":16,"dns":["10.1.0.2","9.9.9.9"]})",
         json,
         200,
         {probe_10_1_2_3[0],
          probe_10_1_2_3[1],
          {"nmcli", "connection", "modify", "id", "Wired connection 1", "ipv4.addresses", "10.1.2.3/16", "ipv4.gateway",
           "10.1.0.1", "ipv4.method", "manual", "ipv4.dns", "10.1.0.2,9.9.9.9"},
          {"nmcli", "connection", "show", "id", "Wired connection 1"},
          {"nmcli", "device", "reapply", "eth0"}}},
        {"prefix 24 given is the default",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1","prefix":24})", json, 200,
         static_change},
        {"automatic: the prefix ignored, the name servers cleared",
         R"({"connection":"Wired connection 2","ip":"0.0.0.0","gw":"","prefix":"none","dns":[]})",
         json,
         200,
         {{"nmcli", "connection", "modify", "id", "Wired connection 2", "ipv4.method", "auto", "ipv4.addresses", "",
           "ipv4.gateway", "", "ipv4.dns", ""},
          {"nmcli", "connection", "show", "id", "Wired connection 2"},
          {"nmcli", "device", "reapply", "eth1"}}},
        {"prefix 0",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1","prefix":0})",
         json,
         400,
         {},
         "Invalid prefix"},
        {"prefix 33",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1","prefix":33})",
         json,
         400,
         {},
         "Invalid prefix"},
        {"prefix as text",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1","prefix":"16"})",
         json,
         400,
         {},
         "Invalid prefix"},
        {"four name servers",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1","dns":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4"]})",
         json,
         400,
         {},
         "Invalid dns"},
        {"a name server that is no address",
         R"({"connection":"Wired connection 1","ip":"0.0.0.0","gw":"","dns":["ns1.example"]})",
         json,
         400,
         {},
         "Invalid dns"},
        {"name servers as one text",
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1","dns":"1.1.1.1"})",
         json,
         400,
         {},
         "Invalid dns"},
        {"empty object", "{}", json, 400, {}},
        {"ip as number", R"({"connection":"c","ip":1,"gw":"g"})", json, 400, {}},
        {"duplicate member", R"({"connection":"c","ip":"1.1.1.1","gw":"g","ip":"2.2.2.2"})", json, 400, {}},
        {"array of two", R"(["c","1.1.1.1"])", json, 400, {}},
        {"array of four", R"(["c","1.1.1.1","g","x"])", json, 400, {}},
        {"not JSON", "connection=c", json, 400, {}},
        {"wrong content type", wired, {{"Content-Type", "text/plain"}}, 400, {}},
        {"no content type", wired, {}, 400, {}},
        {"corrupt gzip", "garbage", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, 400, {}},
        {"over the limit", "[\"c\",\"1.1.1.1\",\"" + std::string(40000, 'g') + "\"]", json, 413, {}},
    };
    // One service handles all cases, so its output gathers the log lines that are checked after
    // the loop.
    Service service;
    for (const auto& c : cases) {
        // The device back at its own address, so that each change probes the new one.
        sim::reset();
        auto reply = http("POST", "/setip", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        // The comparison is exact, so it also catches a command too many or one out of order.
        EXPECT_EQ(sim::calls(), c.status == 200 ? asked_first(c.calls) : c.calls) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.answer) << c.what;
            // The header is checked for the plain OK alone; answers that carry nmcli's message are
            // compared by their text.
            if (c.answer == "OK") {
                EXPECT_FALSE(reply.header("Content-Type").has_value()) << c.what;
            }
        } else {
            EXPECT_THAT(reply.header("Content-Type").value_or(""), HasSubstr("text/plain")) << c.what;
            if (c.answer != "OK") {
                EXPECT_THAT(reply.body, ::testing::StartsWith(c.answer)) << c.what;
            }
        }
    }
    std::string out = service.out();
    EXPECT_THAT(out, HasSubstr("do set ip: Wired connection 1, 10.1.2.3, 10.1.2.1\n"));
    // The log shows a shortened command with the name in quotes, whereas the recorded call has the
    // words connection modify id and an unquoted name.
    EXPECT_THAT(out, HasSubstr("nmcli con mod 'Wired connection 1' ipv4.addresses 10.1.2.3/24 ipv4.gateway "
                               "10.1.2.1 ipv4.method manual\n"));
    EXPECT_THAT(out, HasSubstr("nmcli con mod 'Wired connection 1' ipv4.addresses 10.1.2.3/16 ipv4.gateway "
                               "10.1.0.1 ipv4.method manual ipv4.dns 10.1.0.2,9.9.9.9\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("do set ip: c,")));  // refused bodies log nothing
    EXPECT_THAT(out, HasSubstr("do set ip: nope, 10.1.2.3, 10.1.2.1\n"));
    EXPECT_THAT(service.err(), HasSubstr("[Error] nmcli: run error[exit status: 10]: Error: unknown connection "
                                         "'nope'.\n"));
}

TEST(SetIp, AFailedReapplyIsTheAnswer) {
    // Makes the simulated reapply fail with this text, while the commands before it still succeed.
    sim::write_file("nmcli-reapply-error",
                    "Error: Reapplying connection to device 'eth0' failed: Can't reapply changes.\n");
    Service service;
    auto reply = http("POST", "/setip", wired, {{"Content-Type", "application/json"}});
    sim::remove_file("nmcli-reapply-error");
    EXPECT_EQ(reply.status, 200u);
    // The same message without its final line end.
    EXPECT_EQ(reply.body, "Error: Reapplying connection to device 'eth0' failed: Can't reapply changes.");
    // The commands are those of a successful change and nothing follows the failed reapply, so the
    // modified connection is not changed back.
    EXPECT_EQ(sim::calls(), asked_first(static_change));
    EXPECT_THAT(service.err(), HasSubstr("[Error] nmcli: run error[exit status: 1]: Error: Reapplying "));
}

// The page is fetched from the same running service, so the addresses must be read again after the
// change and not served from an earlier state.
TEST(SetIp, TheChangeShowsOnTheNextPage) {
    Service service;
    ASSERT_EQ(http("POST", "/setip", wired, {{"Content-Type", "application/json"}}).status, 200u);
    std::string nets = script_string(http("GET", "/").body, "nets_str");
    EXPECT_THAT(nets, HasSubstr(R"("ip":"10.1.2.3")"));
}

// Disabling has to come first, because stopping the unit ends the very process that gives these
// orders. With --no-block systemctl returns without waiting for the stop, which leaves the service
// able to answer.
TEST(Close, DisablesThenStopsTheOwnUnit) {
    Service service;
    auto reply = http("POST", "/close", "any body");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "OK");
    // Unlike the OK of /setip, this one names its type.
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(sim::calls(), (Calls{{"systemctl", "start", "keltran-vexa-manager-disable.service"},
                                   {"systemctl", "stop", "--no-block", "keltran-vexa-manager.service"}}));
    EXPECT_THAT(service.out(), HasSubstr("do close\n"));
}

TEST(CrossSite, PostsFromAnotherOriginAreRefused) {
    Service service;
    struct Case {
        const char* what;
        Headers headers;
        bool served;
    };
    const std::vector<Case> cases = {
        {"no origin", {}, true},
        {"same origin", {{"Origin", "http://127.0.0.1:8100"}}, true},
        {"other host", {{"Origin", "http://evil.example:8100"}}, false},
        {"other port", {{"Origin", "http://127.0.0.1:8080"}}, false},
    };
    for (const auto& c : cases) {
        // Emptied first, so that the calls seen below belong to this one request.
        sim::clear_calls();
        auto reply = http("POST", "/close", {}, c.headers);
        EXPECT_EQ(reply.status, c.served ? 200u : 403u) << c.what;
        // A refusal must come before any command is run, not merely change the status.
        EXPECT_EQ(sim::calls().empty(), !c.served) << c.what;

        // A copy, because the case is constant and the content type is needed on top of its
        // Origin. Without that type even a permitted request would get 400.
        Headers json = c.headers;
        json.emplace_back("Content-Type", "application/json");
        sim::clear_calls();
        EXPECT_EQ(http("POST", "/setip", wired, json).status, c.served ? 200u : 403u) << c.what;
        EXPECT_EQ(sim::calls().empty(), !c.served) << c.what;
    }
    EXPECT_EQ(http("POST", "/devdesc", {}, {{"Origin", "http://evil.example"}}).status, 403u);
    // This test sends no other request to /devdesc, so the missing folder shows that the refused
    // one generated nothing.
    EXPECT_FALSE(fs::exists(service.workdir() / "static/devdescs"));
}

}  // namespace
}  // namespace kvm::e2e
