// GET /api/device on the shipped binary: the page's own data, as one JSON
// object for inventory tools, read afresh on every request.
#include "comm/device_profile_record.h"
#include "comm/net_info_record.h"
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <zlib.h>

#include <optional>

#include <string>
#include <vector>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;

class DeviceApi : public SimTest {};

// The answer's members, as texts, must be the page's script strings byte for
// byte: a tool reads what the page shows, with nothing reformatted.
void expect_same_as_page(const HttpReply& api, const std::string& page) {
    ASSERT_EQ(api.status, 200u);
    EXPECT_EQ(api.header("Content-Type"), "application/json");
    EXPECT_EQ(api.header("Cache-Control"), "no-store");
    const std::string info = script_string(page, "g_info_str");
    const std::string gpio = script_string(page, "gpiochips_str");
    const std::string nets = script_string(page, "nets_str");
    EXPECT_EQ(api.body,
              R"({"version":1,"identity":)" + info + R"(,"gpio":)" + gpio + R"(,"nets":)" + nets + R"(,"errors":{}})");
    // And it is JSON whose members parse to the page's objects.
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(api.body, ec);
    ASSERT_FALSE(ec) << api.body;
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.as_object().size(), 5u);
    EXPECT_EQ(parsed.at("identity"), boost::json::parse(info));
    EXPECT_EQ(parsed.at("gpio"), boost::json::parse(gpio));
    EXPECT_EQ(parsed.at("nets"), boost::json::parse(nets));
}

TEST_F(DeviceApi, HoldsExactlyThePageVariablesAndFollowsTheDevice) {
    Service service;
    expect_same_as_page(http("GET", "/api/device"), http("GET", "/").body);
    EXPECT_THAT(http("GET", "/api/device").body,
                HasSubstr(R"("identity":)" + json_text(DeviceProfile{"255", "vx3568-hmi"})));

    // Another device and a changed interface: the next answer shows them
    // (nothing is kept between requests).
    sim::write_file("model", "tmx-ec1");
    sim::write_file("edition", "131");
    sim::set_value("devices/eth0", "state", "20 (unavailable)");
    const auto api = http("GET", "/api/device?x=1");
    expect_same_as_page(api, http("GET", "/").body);
    EXPECT_THAT(api.body, HasSubstr(R"("firmware":"tmx-ec1")"));
    EXPECT_EQ(service.stop(), 0);
}

// Each connected interface tells the prefix length of its address and its
// name servers in the order NetworkManager lists them; the page data holds
// the same.
TEST_F(DeviceApi, NetsTellThePrefixAndTheNameServers) {
    sim::set_value("connections/1", "addresses", "10.20.0.7/16");
    sim::set_value("connections/1", "gateway", "10.20.0.1");
    sim::set_value("connections/1", "dns", "10.20.0.54, 10.20.0.53");
    sim::set_value("connections/2", "method", "manual");
    sim::set_value("connections/2", "addresses", "172.16.4.9/32");
    sim::set_value("connections/2", "gateway", "");
    Service service;
    const auto api = http("GET", "/api/device");
    expect_same_as_page(api, http("GET", "/").body);
    const auto nets = boost::json::parse(api.body).at("nets");
    using Servers = std::vector<std::string>;
    EXPECT_EQ(boost::json::serialize(nets.at("eth0")), json_text(NetInfo{.wifi = false,
                                                                         .connected = true,
                                                                         .connection = "Wired connection 1",
                                                                         .is_auto = false,
                                                                         .ip = "10.20.0.7",
                                                                         .prefix = 16,
                                                                         .gw = "10.20.0.1",
                                                                         .dns = Servers{"10.20.0.54", "10.20.0.53"}}));
    // No name servers: an empty list.
    EXPECT_EQ(boost::json::serialize(nets.at("eth1")), json_text(NetInfo{.wifi = false,
                                                                         .connected = true,
                                                                         .connection = "Wired connection 2",
                                                                         .is_auto = false,
                                                                         .ip = "172.16.4.9",
                                                                         .prefix = 32,
                                                                         .dns = Servers{}}));
    // Not connected, no address: neither.
    EXPECT_EQ(boost::json::serialize(nets.at("wlan0")),
              json_text(NetInfo{.wifi = true, .connected = false, .connection = "--"}));
    EXPECT_EQ(service.stop(), 0);
}

// With NetworkManager stopped and dpkg failing the service itself works: 200,
// and every part that could not be read is named with the line its failure
// wrote to the log.
TEST_F(DeviceApi, FailedPartsAreNamedWithTheLoggedLine) {
    Service service;
    sim::write_file("nm-stopped", "");
    sim::write_file("dpkg-error", "dpkg: error: unable to access the dpkg database directory /var/lib/dpkg\n");
    const auto api = http("GET", "/api/device");
    ASSERT_EQ(api.status, 200u) << api.body;
    const std::string dpkg_line =
        "dpkg: run error[exit status: 2]: dpkg: error: unable to access the dpkg database directory /var/lib/dpkg";
    const std::string nmcli_line = "nmcli: run error[exit status: 8]: Error: NetworkManager is not running.";
    EXPECT_EQ(api.body, R"({"version":1,"identity":{},"gpio":)" +
                            script_string(http("GET", "/").body, "gpiochips_str") +
                            R"(,"nets":{},"errors":{"/identity":")" + dpkg_line + R"(","/nets/eth0":")" + nmcli_line +
                            R"(","/nets/eth1":")" + nmcli_line + R"(","/nets/wlan0":")" + nmcli_line + R"("}})");
    // The same lines are in the log, after "[Error] ".
    const std::string err = service.err();
    EXPECT_THAT(err, HasSubstr("[Error] " + dpkg_line + "\n"));
    EXPECT_THAT(err, HasSubstr("[Error] " + nmcli_line + "\n"));

    // NetworkManager back: the next answer has the interfaces and no errors.
    sim::remove_file("nm-stopped");
    sim::remove_file("dpkg-error");
    const auto again = http("GET", "/api/device");
    EXPECT_THAT(again.body, HasSubstr(R"("errors":{}})"));
    EXPECT_THAT(again.body, HasSubstr(R"("eth0":{)"));
    EXPECT_EQ(service.stop(), 0);
}

// Answers that tell the state of the moment are kept by no cache.
TEST_F(DeviceApi, ReadingsAndThePendingChangeAreNotStored) {
    Service service;
    for (const char* path : {"/", "/admin", "/api/device", "/setip/pending"}) {
        for (const char* method : {"GET", "HEAD"}) {
            if (std::string(method) == "HEAD" && (std::string(path) == "/" || std::string(path) == "/admin")) continue;
            const auto reply = http(method, path);
            EXPECT_EQ(reply.status, 200u) << method << " " << path;
            EXPECT_EQ(reply.header("Cache-Control"), "no-store") << method << " " << path;
        }
    }
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(DeviceApi, HeadGivesTheLengthAndTheHostCheckApplies) {
    Service service;
    const auto get = http("GET", "/api/device");
    const auto head = http("HEAD", "/api/device");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");

    struct Case {
        const char* method;
        const char* host;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET", "evil.example", 421},  // DNS rebinding: a name not this machine's
        {"HEAD", "evil.example:8100", 421}, {"GET", "localhost:8100", 200},
        {"POST", "127.0.0.1:8100", 404},  // read-only: no other method
        {"PUT", "127.0.0.1:8100", 404},
    };
    for (const auto& c : cases) {
        const auto reply = http(c.method, "/api/device", "", {{"Host", c.host}});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.host;
    }
    EXPECT_EQ(service.stop(), 0);
}

// `bytes` in the gzip format, inflated; nothing when they are not.
std::optional<std::string> gunzip(const std::string& bytes) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// The page and the device data are sent gzip-compressed to a client that
// accepts it, the same answer inflated; caches are told the two forms
// differ. HEAD tells the length of what GET would send. Static files are
// sent as they are.
TEST_F(DeviceApi, PageAndDeviceDataAreCompressedForAClientThatAcceptsGzip) {
    Service service;
    for (const char* path : {"/", "/api/device"}) {
        const auto plain = http("GET", path);
        ASSERT_EQ(plain.status, 200u) << path;
        EXPECT_EQ(plain.header("Vary"), "Accept-Encoding") << path;
        EXPECT_EQ(plain.header("Content-Encoding"), std::nullopt) << path;
        const auto packed = http("GET", path, "", {{"Accept-Encoding", "br, gzip, deflate"}});
        ASSERT_EQ(packed.status, 200u) << path;
        EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << path;
        EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << path;
        EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size())) << path;
        EXPECT_LT(packed.body.size(), plain.body.size()) << path;
        EXPECT_EQ(gunzip(packed.body), plain.body) << path;
        // Refused by its quality: sent as it is.
        const auto refused = http("GET", path, "", {{"Accept-Encoding", "gzip;q=0, identity"}});
        EXPECT_EQ(refused.header("Content-Encoding"), std::nullopt) << path;
        EXPECT_EQ(refused.body, plain.body) << path;
    }
    const auto head = http("HEAD", "/api/device", "", {{"Accept-Encoding", "gzip"}});
    const auto get = http("GET", "/api/device", "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");

    const auto listing = http("GET", "/static/", "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(listing.status, 200u);
    EXPECT_EQ(listing.header("Content-Encoding"), std::nullopt);
    EXPECT_THAT(listing.body, HasSubstr("Index of /static/"));
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace kvm::e2e
