/*
 * Calls write_edition_devdesc with an XML text, a device name, an edition code and a folder, then
 * reads back the file named after the device and code. The table holds small documents beside
 * their complete expected output, so it checks the layout together with the edits. Later tests
 * apply the same call to the stored edition 117, to a text with a byte order mark, and to inputs
 * that must fail without leaving a file in the folder.
 */
#include "devdesc/identity_rewriting.h"

#include "devdesc/edition_catalogue.h"
#include "devdesc/xml_document.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <ostream>

namespace kvm {
namespace {

using test::TempWorkdir;

// Single quotes here and double quotes in the expected text show that the declaration is written
// anew and not copied from the input.
constexpr std::string_view in_decl = "<?xml version='1.0' encoding='UTF-8'?>\n";
constexpr std::string_view out_decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct EditCase {
    const char* what;
    std::string input;     // after the declaration
    // Holds the whole rest of the file. Elements are indented by two spaces per level even where
    // the input has no line breaks, and nothing follows the root's closing tag.
    std::string expected;  // after the written declaration
    friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }
};

class IdentityEdits : public TempWorkdir, public testing::WithParamInterface<EditCase> {};

TEST_P(IdentityEdits, WritesTheEditedDocument) {
    const EditCase& c = GetParam();
    // The folder must exist first, because a missing one counts as a failed write, as
    // FailuresGiveFalse checks.
    std::filesystem::create_directory("out");
    testing::internal::CaptureStdout();
    // The device name and code are the same for the whole table, which is why each edited Name
    // reads KELTRA-X-117-ARM64-Linux-SM. The folder ends in a slash because the file name is
    // appended to it directly.
    EXPECT_TRUE(write_edition_devdesc(std::string(in_decl) + c.input, "KELTRA-X", 117, "out/")) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(files_in("out"), std::set<std::string>{"KELTRA-X-117-ARM64.devdesc.xml"});
    EXPECT_EQ(read_file("out/KELTRA-X-117-ARM64.devdesc.xml"), std::string(out_decl) + c.expected) << c.what;
}

// The edits set Version under DeviceIdentification, and Name, Description and Vendor under
// DeviceInfo; the Version directly under Device keeps 3.5.19.50. An absent element is skipped, not
// created, and the call still succeeds, even with no Device at all. New text replaces all content
// of an element but leaves its attributes. Elements are matched without their prefix, so p:Device
// counts as the first Device and the unprefixed one after it stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Identity, IdentityEdits,
    testing::Values(
        EditCase{"all four edits, attributes kept, nothing else touched",
                 R"(<DeviceDescription xmlns="urn:d">
  <Device>
    <DeviceIdentification>
      <Type>4096</Type>
      <Id>1810 0004</Id>
      <Version>3.5.19.50</Version>
    </DeviceIdentification>
    <DeviceInfo>
      <Name name="local:typename">KELTRA-117-ARM64-Linux-SM</Name>
      <Description name="local:typedescription">old text</Description>
      <Vendor name="local:3S">Keltran Technology Co., Ltd.</Vendor>
      <OrderNumber>1.0.0.0</OrderNumber>
    </DeviceInfo>
    <Version>3.5.19.50</Version>
  </Device>
</DeviceDescription>
)",
                 R"(<DeviceDescription xmlns="urn:d">
  <Device>
    <DeviceIdentification>
      <Type>4096</Type>
      <Id>1810 0004</Id>
      <Version>3.5.19.51</Version>
    </DeviceIdentification>
    <DeviceInfo>
      <Name name="local:typename">KELTRA-X-117-ARM64-Linux-SM</Name>
      <Description name="local:typedescription">CODESYS Control from Keltran_Technology</Description>
      <Vendor name="local:3S">Keltran Technology Co., Ltd</Vendor>
      <OrderNumber>1.0.0.0</OrderNumber>
    </DeviceInfo>
    <Version>3.5.19.50</Version>
  </Device>
</DeviceDescription>)"},
        EditCase{"missing Description: the other edits are made",
                 "<R><Device><DeviceIdentification><Version>1</Version></DeviceIdentification>"
                 "<DeviceInfo><Name>n</Name><Vendor>v.</Vendor></DeviceInfo></Device></R>",
                 "<R>\n  <Device>\n    <DeviceIdentification>\n      <Version>3.5.19.51</Version>\n"
                 "    </DeviceIdentification>\n    <DeviceInfo>\n      <Name>KELTRA-X-117-ARM64-Linux-SM</Name>\n"
                 "      <Vendor>Keltran Technology Co., Ltd</Vendor>\n    </DeviceInfo>\n  </Device>\n</R>"},
        EditCase{"missing DeviceIdentification: the DeviceInfo edits are made",
                 "<R><Device><DeviceInfo><Name/><Description/><Vendor/></DeviceInfo></Device></R>",
                 "<R>\n  <Device>\n    <DeviceInfo>\n      <Name>KELTRA-X-117-ARM64-Linux-SM</Name>\n"
                 "      <Description>CODESYS Control from Keltran_Technology</Description>\n"
                 "      <Vendor>Keltran Technology Co., Ltd</Vendor>\n    </DeviceInfo>\n  </Device>\n</R>"},
        EditCase{"DeviceIdentification without Version, no DeviceInfo",
                 "<R><Device><DeviceIdentification><Type>1</Type></DeviceIdentification></Device></R>",
                 "<R>\n  <Device>\n    <DeviceIdentification>\n      <Type>1</Type>\n"
                 "    </DeviceIdentification>\n  </Device>\n</R>"},
        EditCase{"no Device: written without edits", "<R><Other><Name>n</Name></Other></R>",
                 "<R>\n  <Other>\n    <Name>n</Name>\n  </Other>\n</R>"},
        EditCase{"Name holding child elements and a comment keeps only the new text",
                 "<R><Device><DeviceInfo><Name a=\"1\"><b/>x<!--c--></Name></DeviceInfo></Device></R>",
                 "<R>\n  <Device>\n    <DeviceInfo>\n      <Name a=\"1\">KELTRA-X-117-ARM64-Linux-SM</Name>\n"
                 "    </DeviceInfo>\n  </Device>\n</R>"},
        EditCase{"prefixed elements found by local name; of two Device children only the first edited",
                 "<p:R xmlns:p=\"urn:p\"><p:Device><p:DeviceInfo><p:Name>a</p:Name></p:DeviceInfo></p:Device>"
                 "<Device><DeviceInfo><Name>b</Name></DeviceInfo></Device></p:R>",
                 "<p:R xmlns:p=\"urn:p\">\n  <p:Device>\n    <p:DeviceInfo>\n"
                 "      <p:Name>KELTRA-X-117-ARM64-Linux-SM</p:Name>\n    </p:DeviceInfo>\n  </p:Device>\n"
                 "  <Device>\n    <DeviceInfo>\n      <Name>b</Name>\n    </DeviceInfo>\n  </Device>\n</p:R>"},
        EditCase{"Device under the root only, not deeper",
                 "<R><X><Device><DeviceInfo><Name>n</Name></DeviceInfo></Device></X></R>",
                 "<R>\n  <X>\n    <Device>\n      <DeviceInfo>\n        <Name>n</Name>\n      </DeviceInfo>\n"
                 "    </Device>\n  </X>\n</R>"}),
    [](const testing::TestParamInfo<EditCase>& param) { return "case" + std::to_string(param.index); });

using EditionFile = TempWorkdir;

TEST_F(EditionFile, StoredEditionStampedWhileTargetSettingsKeepTheirVersion) {
    // The call below names no folder, so the file goes to the default location, which has to exist
    // beforehand.
    std::filesystem::create_directories("static/devdescs");
    ASSERT_TRUE(write_edition_devdesc(*edition_devdesc(117), "KELTRA-VX3568-HMI", 117));
    const std::string written = read_file("static/devdescs/KELTRA-VX3568-HMI-117-ARM64.devdesc.xml");
    auto doc = XmlDocument::read(written);
    ASSERT_TRUE(doc);
    const auto device = doc->first_child_element(*doc->root(), "Device");
    const auto info = doc->first_child_element(*device, "DeviceInfo");
    const auto name = doc->first_child_element(*info, "Name");
    EXPECT_EQ(doc->text(*name), "KELTRA-VX3568-HMI-117-ARM64-Linux-SM");
    // Replacing the text of Name must leave its attribute in place.
    EXPECT_EQ(doc->attribute(*name, "name"), "local:typename");
    EXPECT_EQ(doc->text(*doc->first_child_element(*info, "Vendor")), "Keltran Technology Co., Ltd");
    EXPECT_EQ(doc->text(*doc->first_child_element(*info, "OrderNumber")), "1.0.0.0");
    const auto id = doc->first_child_element(*device, "DeviceIdentification");
    EXPECT_EQ(doc->text(*doc->first_child_element(*id, "Version")), "3.5.19.51");
    EXPECT_EQ(doc->text(*doc->first_child_element(*id, "Id")), "1810 0004");
    EXPECT_NE(written.find("<ts:section name=\"runtime_identification\">\n"
                           "          <ts:setting name=\"version\" type=\"string\" access=\"visible\">\n"
                           "            <ts:value>3.5.19.50</ts:value>"),
              std::string::npos);
    EXPECT_EQ(written.find("3.5.19.51"), written.find("<Version>3.5.19.51") + 9) << "only one 3.5.19.51";
    // The stored text is untouched: a second run starts from the stored identity again.
    EXPECT_NE(edition_devdesc(117)->find("Keltran Technology Co., Ltd.</Vendor>"), std::string_view::npos);
    // The second run writes over the existing file. Equal bytes show that the result depends on
    // the arguments alone and that nothing is appended or edited twice.
    ASSERT_TRUE(write_edition_devdesc(*edition_devdesc(117), "KELTRA-VX3568-HMI", 117));
    EXPECT_EQ(read_file("static/devdescs/KELTRA-VX3568-HMI-117-ARM64.devdesc.xml"), written);
}

TEST_F(EditionFile, ByteOrderMarkAcceptedAndNotWritten) {
    std::filesystem::create_directory("out");
    // The three bytes EF BB BF are the UTF-8 byte order mark. The declaration given here names no
    // encoding, yet the written one does, since it is always the same fixed line.
    ASSERT_TRUE(write_edition_devdesc("\xEF\xBB\xBF<?xml version=\"1.0\"?><R/>", "N", 5, "out/"));
    EXPECT_EQ(read_file("out/N-5-ARM64.devdesc.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R/>");
}

// Four rows fail before any file is opened and print nothing: three through a malformed document,
// one through a name holding the character U+0001, which XML 1.0 does not allow. The last two fail
// at the write itself and give the path and the system's reason.
TEST_F(EditionFile, FailuresGiveFalse) {
    struct Case {
        const char* what;
        std::string document;
        std::string name;
        std::string folder;
        std::string message;  // expected on standard output
    };
    std::filesystem::create_directory("out");
    // A valid document, so the rows using it can fail only because of their name or folder.
    const std::string ok = "<?xml version=\"1.0\"?><R><Device><DeviceInfo><Name/></DeviceInfo></Device></R>";
    const std::vector<Case> cases = {
        {"no declaration", "<R/>", "N", "out/", ""},
        {"second declaration", "<?xml version=\"1.0\"?><R><?xml version=\"1.0\"?></R>", "N", "out/", ""},
        {"stray closing tag", "<?xml version=\"1.0\"?><R></X></R>", "N", "out/", ""},
        {"device name XML cannot carry", ok, std::string("N\x01", 2), "out/", ""},
        {"folder missing", ok, "N", "missing/",
         "Failed to write devdesc file for missing/N-117-ARM64.devdesc.xml: No such file or directory\n"},
        {"device name with a slash into a missing folder", ok, "a/b", "out/",
         "Failed to write devdesc file for out/a/b-117-ARM64.devdesc.xml: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(write_edition_devdesc(c.document, c.name, 117, c.folder)) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.what;
        // Checked after each row, so a file left behind is pinned to the row that caused it. For
        // the name a/b this also shows that the slash does not lead to a new subfolder with a file
        // in it.
        EXPECT_EQ(files_in("out"), std::set<std::string>{}) << c.what;
    }
}

}  // namespace
}  // namespace kvm
