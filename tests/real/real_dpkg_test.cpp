// The identity on the page and the /devdesc archive of the shipped binary
// with the real dpkg: tiny packages made with dpkg-deb and installed into a
// copy of the package database (tests/real/enter --dpkg-copy). The packages
// hold no files, and dpkg logs to the null device, so nothing outside the
// copy changes.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../e2e/e2e_harness.h"
#include "real_support.h"

namespace kvm::real {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Package {
    std::string name;
    std::string description;
};

/// Builds each package (no files; a postrm script, so that a removed package
/// keeps its configuration state "rc") and installs them all in one run.
void install(const std::vector<Package>& packages) {
    // Process ids repeat in every test's PID namespace; the folder name must not.
    std::string pattern = (fs::temp_directory_path() / "kt-real-debs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::vector<std::string> install_args = {"--log=/dev/null", "--install"};
    for (const auto& p : packages) {
        const fs::path root = dir / p.name;
        fs::create_directories(root / "DEBIAN");
        {
            std::FILE* control = std::fopen((root / "DEBIAN/control").c_str(), "w");
            ASSERT_NE(control, nullptr);
            std::fprintf(control,
                         "Package: %s\nVersion: 1.0-1\nArchitecture: all\nMaintainer: Test <test@localhost>\n"
                         "Description: %s\n",
                         p.name.c_str(), p.description.c_str());
            std::fclose(control);
            std::FILE* postrm = std::fopen((root / "DEBIAN/postrm").c_str(), "w");
            ASSERT_NE(postrm, nullptr);
            std::fputs("#!/bin/sh\nexit 0\n", postrm);
            std::fclose(postrm);
            fs::permissions(root / "DEBIAN/postrm", fs::perms::owner_all | fs::perms::group_read |
                                                        fs::perms::group_exec | fs::perms::others_read |
                                                        fs::perms::others_exec);
        }
        const auto deb = (dir / (p.name + ".deb")).string();
        run("dpkg-deb", {"--root-owner-group", "--build", root.string(), deb});
        install_args.push_back(deb);
    }
    run("dpkg", install_args);
    fs::remove_all(dir);
}

void remove_keeping_configuration(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"--log=/dev/null", "--remove"};
    args.insert(args.end(), names.begin(), names.end());
    run("dpkg", args);
}

// The names of a ZIP archive's entries, as unzip lists them, sorted.
std::vector<std::string> zip_entries(const fs::path& zip) {
    std::string listing = run("unzip", {"-Z1", zip.string()});
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        if (end > start) names.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RealDpkg : public RealTest<false> {
protected:
    void SetUp() override {
        RealTest::SetUp();
        if (IsSkipped()) return;
        // In listing order: each rc package would win its member if a
        // removed package counted, kt-codesys-301 if a later one replaced
        // an earlier find.
        install({{"kt-codesys-117", "CODESYS Control runtime, edition 117"},
                 {"kt-codesys-241", "CODESYS Control runtime, edition 241"},
                 {"kt-codesys-301", "CODESYS Control runtime, edition 301"},
                 {"kt-ktp-070a-firmware", "firmware of the ktp-070a panel"},
                 {"kt-tmx-ec1-bsp", "board support package of the tmx-ec1 coupler"},
                 {"kt-tmx-ec1-firmware", "firmware of the tmx-ec1 coupler"}});
        remove_keeping_configuration({"kt-codesys-117", "kt-ktp-070a-firmware"});
    }
};

TEST_F(RealDpkg, PageShowsTheInstalledIdentity) {
    // The listing as the service reads it: removed packages are there, as rc.
    const auto listing = run("dpkg", {"-l"});
    EXPECT_THAT(listing, HasSubstr("\nrc  kt-codesys-117 "));
    EXPECT_THAT(listing, HasSubstr("\nrc  kt-ktp-070a-firmware "));
    EXPECT_THAT(listing, HasSubstr("\nii  kt-tmx-ec1-bsp "));

    e2e::Service service;
    const auto reply = e2e::http("GET", "/");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(e2e::script_string(reply.body, "g_info_str"), R"({"power":"241","firmware":"tmx-ec1"})");
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(RealDpkg, DevdescArchiveIsThatOfTheInstalledModelAndEdition) {
    e2e::Service service;
    const auto reply = e2e::http("POST", "/devdesc");
    ASSERT_EQ(reply.status, 200u) << service.err();
    EXPECT_EQ(reply.body, "/static/Devdesc.zip");
    const auto zip = service.workdir() / "static/Devdesc.zip";
    EXPECT_THAT(zip_entries(zip), ElementsAre("KELTRA-TALMOX-EC_20260318.xml", "KELTRA-TMX-EC1-241-ARM64.devdesc.xml",
                                              "KELTRA_GPIO_1.0.0.3.devdesc.xml"));
    run("unzip", {"-tq", zip.string()});
}

TEST_F(RealDpkg, DescriptionNamingAFirmwarePackageIsNotAModel) {
    // Sorted between the runtime and the model's packages, so its line is
    // read before theirs.
    install({{"kt-codesys-docs", "manuals; updates ship as kt-tmx-ec1-firmware packages"}});
    ASSERT_THAT(run("dpkg", {"-l"}), HasSubstr("kt-tmx-ec1-firmware packages"));
    e2e::Service service;
    const auto reply = e2e::http("GET", "/");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(e2e::script_string(reply.body, "g_info_str"), R"({"power":"241","firmware":"tmx-ec1"})");
}

}  // namespace
}  // namespace kvm::real
