// POST /close whose systemctl hangs, and the service's own stop while host
// programs run: no run outlives its time limit, nothing starts once the
// service is stopping, and a run ended by that stop is no error.
#include "raw_clients.h"
#include "wrapped_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string body_of(std::string_view answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

// The first systemctl run hangs (until released, two minutes at most): it is
// ended at its time limit and the answer names it; the stop is still asked,
// and the service goes on serving.
TEST(Close, ARunThatDoesNotFinishIsEndedAtItsTimeLimitAndNamed) {
    PathPrefix path(hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", false));
    Service service;
    auto reply = std::async(std::launch::async, [] { return http("POST", "/close", {}, {}, 120s); });
    const auto hung = wait_hanging("systemctl", 1);
    ASSERT_EQ(hung.size(), 1u) << service.report();

    const auto answer = reply.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body,
              "systemctl start keltran-vexa-manager-disable.service did not finish within 20 s and was ended");
    EXPECT_TRUE(has_ended(hung[0])) << "the hung systemctl outlived its answer";
    // The hung run never reached the simulated systemctl; the stop did.
    EXPECT_EQ(
        sim::calls(),
        (std::vector<std::vector<std::string>>{{"systemctl", "stop", "--no-block", "keltran-vexa-manager.service"}}));
    EXPECT_THAT(service.err(), HasSubstr("[Error] systemctl did not finish within 20 s and was ended.\n"));
    EXPECT_TRUE(service.running());
    EXPECT_EQ(http("GET", "/setip/pending").status, 200u);
    EXPECT_EQ(http("GET", "/api/device", {}, {}, 60s).status, 200u);
    release_hanging("systemctl");
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// The service is stopped as its service manager stops it: SIGTERM to the
// service and to every process it started. Two POST /close hold their
// client's handler threads with a hung systemctl, three more wait behind
// them, and a page's data waits for a hung dpkg. The held ones are answered
// with what the stop made of them, start no further systemctl, and those
// that waited are refused 503 unrun; the runs the stop ended are logged as
// such, not as errors; the service exits cleanly.
TEST(Faults, TheServicesStopStartsNoProgramAndItsEndedRunsAreNoErrors) {
    const auto bin = hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true);
    hanging_program("dpkg", "\"$SIM_BIN/dpkg\"", true);
    PathPrefix path(bin);
    Service service;
    auto page = std::async(std::launch::async, [] { return http("GET", "/api/device", {}, {}, 120s); });
    HeldRequests running(2, close_request, "127.0.0.2");
    const auto systemctl_hung = wait_hanging("systemctl", 2);
    const auto dpkg_hung = wait_hanging("dpkg", 1);
    ASSERT_EQ(systemctl_hung.size(), 2u) << service.report();
    ASSERT_EQ(dpkg_hung.size(), 1u) << service.report();
    HeldRequests waiting(3, close_request, "127.0.0.2");
    ASSERT_EQ(waiting.size(), 3u);
    std::this_thread::sleep_for(300ms);  // read and queued behind the held two

    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    for (pid_t pid : systemctl_hung) ::kill(-pid, SIGTERM);
    for (pid_t pid : dpkg_hung) ::kill(-pid, SIGTERM);

    ASSERT_EQ(running.wait_answers(2, patience(30s)), 2u) << service.report();
    for (const auto& answer : running.answers()) {
        EXPECT_EQ(status_of(answer), 200u) << answer;
        EXPECT_EQ(body_of(answer), "systemctl was ended: the service is stopping") << answer;
    }
    ASSERT_EQ(waiting.wait_answers(3, patience(30s)), 3u) << service.report();
    for (const auto& answer : waiting.answers()) {
        EXPECT_EQ(status_of(answer), 503u) << answer;
        EXPECT_THAT(body_of(answer), HasSubstr("The service is stopping: nothing was done.")) << answer;
    }
    const auto data = page.get();
    EXPECT_EQ(data.status, 200u);
    EXPECT_THAT(data.body, HasSubstr("dpkg was ended: the service is stopping"));
    ASSERT_EQ(service.wait_exit(patience(30s)), 0) << service.report();

    EXPECT_EQ(count_calls("systemctl"), 0u) << "a systemctl was started after the stop";
    const std::string out = service.out();
    EXPECT_THAT(out, HasSubstr("dpkg: run ended by the service's stop[signal: 15 (SIGTERM)]\n"));
    EXPECT_THAT(out, HasSubstr("systemctl: run ended by the service's stop[signal: 15 (SIGTERM)]\n"));
    EXPECT_THAT(out, HasSubstr("systemctl was not started: the service is stopping\n"));
    EXPECT_THAT(out, HasSubstr("do_close refused: the service is stopping\n"));
    const std::string err = service.err();
    EXPECT_THAT(err, Not(HasSubstr("dpkg"))) << "the stop's end of dpkg was logged as an error";
    EXPECT_THAT(err, Not(HasSubstr("systemctl"))) << "the stop's end of systemctl was logged as an error";
}

}  // namespace
}  // namespace kvm::e2e
