/*
 * Runs create_devdesc_files on device profiles and devices configs, then checks its return value,
 * its standard output and the set of file names left in the output folder. A table of cases covers
 * model lookup, power parsing and faulty configs. Separate tests then look at the order of the
 * writes, the layout of the written XML and the module counts in the GPIO document. The last two
 * tests need no files: they pin the number parser and the rules for the compiled-in rows, on which
 * the prefix lookup in the table depends. Paths are relative, so the file tests work below the
 * current directory.
 */
#include "devdesc/generation_driver.h"

#include "devdesc/devices_config.h"
#include "devdesc/stored_documents.h"
#include "devdesc/xml_document.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <boost/json.hpp>

#include "fixed_values.h"

#include <algorithm>
#include <map>

namespace kvm {
namespace {

using test::TempWorkdir;

// The trailing slash is required, since file names are appended by plain concatenation. The
// leading "./" matters as well: the failure messages expected further down repeat this text
// exactly.
const std::string folder = "./static/devdescs/";
const std::string gpio = "KELTRA_GPIO_1.0.0.3.devdesc.xml";
const std::string esi = "KELTRA-TALMOX-EC_20260318.xml";

struct DriverCase {
    // Free text for failure messages. The test name is built from the case index instead, because
    // GoogleTest names cannot hold the blanks and punctuation used here.
    const char* what;
    DeviceProfile profile;
    std::string config;  // empty: the compiled-in devices config
    bool result;
    // Compared as a complete set, so an unexpected file fails a case just as a missing one does. A
    // set says nothing about the order of writing, which has its own test below.
    std::set<std::string> files;
    std::string output;  // standard output
    // GoogleTest finds this friend through argument-dependent lookup and prints the label instead
    // of a dump of the object's bytes.
    friend void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.what; }
};

class Driver : public TempWorkdir, public testing::WithParamInterface<DriverCase> {};

TEST_P(Driver, Run) {
    const DriverCase& c = GetParam();
    // Left-overs of an earlier run, of other names too, must be gone.
    std::filesystem::create_directories(folder + "sub");
    // The temporary stream is destroyed at the end of the statement, so the file is closed and
    // complete before the driver runs.
    std::ofstream(folder + "stale.xml") << "old";
    // A file in a subfolder makes removal of plain files at the top level insufficient. The cases
    // that expect no files, such as a missing power or a config that is not JSON, show that
    // clearing happens even when nothing gets written.
    std::ofstream(folder + "sub/deep.xml") << "old";

    // Capture has to start before the call, and GetCapturedStdout ends it, so the checks that
    // follow print normally.
    testing::internal::CaptureStdout();
    // An empty config string is replaced here, so this table cannot pass an empty config text to
    // the driver.
    const bool result = create_devdesc_files(c.profile, c.config.empty() ? devices_config_text() : c.config, folder);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(files_in(folder), c.files) << c.what;
}

// Expected for the power texts 117, +117 and 0117 alike: the file name carries the parsed number,
// whereas the error messages print the power as it was read.
const std::string edition_117 = "KELTRA-VX3568-HMI-117-ARM64.devdesc.xml";

// A key matches when the firmware text begins with it, so vx3568-hmi also serves vx3568-hmi-v2.
// Once a model is found, an unusable power such as abc or 119 makes the result false but must not
// suppress the GPIO file. 4294967413 is 4294967296 + 117, so a parser wrapping at 32 bits would
// wrongly arrive at edition 117. In the key order case, abcdef is tried before abcdef-1 although
// it comes second in the JSON text: its value is reported, and abcdef-1 then supplies the device
// name.
INSTANTIATE_TEST_SUITE_P(
    Generation, Driver,
    testing::Values(
        DriverCase{"unknown model",
                   DeviceProfile{"117", "zz9999-x"},
                   "",
                   false,
                   {},
                   "[Error] Invalid devices config format zz9999-x: 117\n"},
        DriverCase{"power printed as read",
                   DeviceProfile{"+117", "nomodel"},
                   "",
                   false,
                   {},
                   "[Error] Invalid devices config format nomodel: +117\n"},
        DriverCase{"model key equal to the firmware text",
                   DeviceProfile{"117", "vx3568-hmi"},
                   "",
                   true,
                   {gpio, edition_117},
                   ""},
        DriverCase{
            "firmware text extending a key", DeviceProfile{"117", "vx3568-hmi-v2"}, "", true, {gpio, edition_117}, ""},
        DriverCase{"key not a prefix: case matters",
                   DeviceProfile{"117", "VX3568-HMI"},
                   "",
                   false,
                   {},
                   "[Error] Invalid devices config format VX3568-HMI: 117\n"},
        DriverCase{"leading plus", DeviceProfile{"+117", "vx3568-hmi"}, "", true, {gpio, edition_117}, ""},
        DriverCase{"leading zero", DeviceProfile{"0117", "vx3568-hmi"}, "", true, {gpio, edition_117}, ""},
        DriverCase{"edition without document", DeviceProfile{"119", "vx3568-hmi"}, "", false, {gpio}, ""},
        DriverCase{"power not a number", DeviceProfile{"abc", "vx3568-hmi"}, "", false, {gpio}, ""},
        DriverCase{"empty power", DeviceProfile{"", "vx3568-hmi"}, "", false, {gpio}, ""},
        DriverCase{"power with a leading blank", DeviceProfile{" 117", "vx3568-hmi"}, "", false, {gpio}, ""},
        DriverCase{"power with a trailing blank", DeviceProfile{"117 ", "vx3568-hmi"}, "", false, {gpio}, ""},
        DriverCase{"power out of range", DeviceProfile{"4294967413", "vx3568-hmi"}, "", false, {gpio}, ""},
        DriverCase{"missing power", DeviceProfile{std::nullopt, "vx3568-hmi"}, "", false, {}, ""},
        DriverCase{"missing firmware", DeviceProfile{"117", std::nullopt}, "", false, {}, ""},
        DriverCase{"EtherCAT model gets three files",
                   DeviceProfile{"255", "tmx-ec1"},
                   "",
                   true,
                   {esi, gpio, "KELTRA-TMX-EC1-255-ARM64.devdesc.xml"},
                   ""},
        DriverCase{
            "EtherCAT model without edition document", DeviceProfile{"244", "tmx-ec1-b"}, "", false, {esi, gpio}, ""},
        DriverCase{"device name used unaltered",
                   DeviceProfile{"130", "ktp-070b"},
                   "",
                   true,
                   {gpio, "KELTRA-KTP070b-130-ARM64.devdesc.xml"},
                   ""},
        DriverCase{"non-string config value: message, GPIO file, then no model",
                   DeviceProfile{"117", "abcdef-1"},
                   R"({"zzzzzz":"KELTRA-Z","abcdef":5})",
                   false,
                   {gpio},
                   "[Error] Invalid firmware config for abcdef: 5\n"
                   "[Error] Invalid devices config format abcdef-1: 117\n"},
        DriverCase{"the search goes on after a non-string value, in key order",
                   DeviceProfile{"117", "abcdef-1x"},
                   R"({"abcdef-1":"KELTRA-A","abcdef":{"a":[1,true]}})",
                   true,
                   {gpio, "KELTRA-A-117-ARM64.devdesc.xml"},
                   "[Error] Invalid firmware config for abcdef: {\"a\":[1,true]}\n"},
        DriverCase{"config not JSON", DeviceProfile{"117", "vx3568-hmi"}, "{nope", false, {}, ""},
        DriverCase{"config not an object",
                   DeviceProfile{"117", "vx3568-hmi"},
                   R"(["vx3568-hmi"])",
                   false,
                   {},
                   "[Error] Invalid devices config format vx3568-hmi: 117\n"}),
    [](const testing::TestParamInfo<DriverCase>& param) { return "case" + std::to_string(param.index); });

using DriverFiles = TempWorkdir;

// Makes the order of writes visible through the error messages, as each failed write prints one
// line naming its path. Three lines also prove that a failed write does not stop the ones after
// it, although the overall result is false.
TEST_F(DriverFiles, WritesInOrderEtherCatGpioEdition) {
    // A file where the folder should be: every write fails and reports, in order.
    std::ofstream("static") << "not a folder";
    const DeviceProfile profile{"241", "tmx-ec1"};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(create_devdesc_files(profile, devices_config_text(), folder));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to write devdesc file for ./static/devdescs/KELTRA-TALMOX-EC_20260318.xml: Not a directory\n"
              "Failed to write devdesc file for ./static/devdescs/KELTRA_GPIO_1.0.0.3.devdesc.xml: Not a directory\n"
              "Failed to write devdesc file for ./static/devdescs/KELTRA-TMX-EC1-241-ARM64.devdesc.xml: Not a "
              "directory\n");
}

TEST_F(DriverFiles, WrittenFilesHaveTheNormalisedLayout) {
    const DeviceProfile profile{"255", "tmx-ec1"};
    ASSERT_TRUE(create_devdesc_files(profile, devices_config_text(), folder));
    for (const std::string& name : {gpio, esi, std::string("KELTRA-TMX-EC1-255-ARM64.devdesc.xml")}) {
        const std::string text = read_file(folder + name);
        SCOPED_TRACE(name);
        // The final "<" requires the next markup to begin directly on the second line, with no
        // blank line or indentation before it.
        EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<"));
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.find('\t'), std::string::npos);
        EXPECT_NE(text.back(), '\n');
        const auto doc = XmlDocument::read(text);
        ASSERT_TRUE(doc);
        // Reading and writing the file again must reproduce it byte for byte, so the layout is a
        // fixed point of the writer.
        EXPECT_EQ(*doc->write(), text) << "already in written form";
    }
    // The written EtherCAT file: the comment after the declaration is kept,
    // and names are trimmed.
    const std::string ecat = read_file(folder + esi);
    // The declaration is 38 characters long, so the first newline has index 38 and the comment
    // must open at 39, the start of the second line.
    EXPECT_EQ(ecat.find("<!--"), ecat.find('\n') + 1);
    EXPECT_EQ(ecat.find(" </Name>"), std::string::npos);
    EXPECT_EQ(ecat.find("<Name> "), std::string::npos);
}

TEST_F(DriverFiles, GpioModulesInTheWrittenDocument) {
    std::filesystem::create_directory("out");
    // The folder is created beforehand because write_stored_document does not do so;
    // StoredDocumentFailures below relies on that.
    write_stored_document(gpio_devdesc_document(), "out/g.xml");
    const auto doc = XmlDocument::read(read_file("out/g.xml"));
    ASSERT_TRUE(doc);
    const auto modules = doc->first_child_element(*doc->root(), "Modules");
    ASSERT_TRUE(modules);
    std::map<std::string, std::vector<int>> counts;  // ModuleId -> inputs, outputs, sections
    for (auto m : doc->children(*modules)) {
        // The child list can hold nodes other than elements, for example comments, and those have
        // no ModuleId to look up.
        if (doc->kind(m) != XmlNodeKind::element) continue;
        const auto id = doc->text(*doc->first_child_element(m, "ModuleId"));
        const auto params = doc->first_child_element(*doc->first_child_element(m, "Connector"), "HostParameterSet");
        ASSERT_TRUE(params);
        std::vector<int> c(3, 0);
        for (auto p : doc->children(*params)) {
            if (doc->kind(p) != XmlNodeKind::element) continue;
            // Sections are counted but not entered, so parameters nested inside them do not add to
            // the input and output counts.
            if (doc->name(p) == "ParameterSection") {
                ++c[2];
                continue;
            }
            const auto channel = doc->attribute(*doc->first_child_element(p, "Attributes"), "channel");
            // Whatever is not exactly "input" lands in the output slot, including a parameter
            // without a channel attribute.
            ++c[channel == "input" ? 0 : 1];
        }
        counts[id] = c;
    }
    // Comparing the whole map also fixes the set of modules: a fifth ModuleId, or the loss of one
    // of these four, fails the test.
    EXPECT_EQ(counts, (std::map<std::string, std::vector<int>>{
                          {"506", {6, 6, 6}}, {"507", {6, 6, 6}}, {"508", {22, 22, 22}}, {"509", {22, 22, 22}}}));
}

// Separates two kinds of failure: a text that cannot be accepted as a document leaves no file and
// prints nothing, while a failed write is reported with its path and the system's reason.
TEST_F(DriverFiles, StoredDocumentFailures) {
    std::filesystem::create_directory("out");
    testing::internal::CaptureStdout();
    write_stored_document("<nodecl/>", "out/a.xml");
    write_stored_document("<?xml version=\"1.0\"?><a></b>", "out/b.xml");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(files_in("out"), std::set<std::string>{});
    // A new capture is needed, since reading the previous one ended it.
    testing::internal::CaptureStdout();
    write_stored_document(gpio_devdesc_document(), "missing/g.xml");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to write devdesc file for missing/g.xml: No such file or directory\n");
}

// Zero stands for "not a number", so callers cannot tell the text 0 from a refused one. One sign
// may precede the digits, and the full int range is accepted: 2147483647 passes, and one more
// gives 0. The text 0x75 would be 117 in hexadecimal (7 * 16 + 5) but is refused, as are digits
// from another script in the last row. The lowest value is written as a subtraction because the
// literal 2147483648 does not fit an int.
TEST(EditionCode, Parsing) {
    const std::vector<std::pair<std::string, int>> cases = {{"117", 117},
                                                            {"+117", 117},
                                                            {"0117", 117},
                                                            {"-117", -117},
                                                            {"2147483647", 2147483647},
                                                            {"-2147483648", -2147483647 - 1},
                                                            {"2147483648", 0},
                                                            {"", 0},
                                                            {"+", 0},
                                                            {"-", 0},
                                                            {"+-1", 0},
                                                            {"-+1", 0},
                                                            {" 117", 0},
                                                            {"117 ", 0},
                                                            {"1e2", 0},
                                                            {"0x75", 0},
                                                            {"abc", 0},
                                                            {"١١٧", 0}};
    for (const auto& [text, code] : cases) EXPECT_EQ(parse_edition_code(text), code) << '"' << text << '"';
}

TEST(DevicesConfig, RowsKeepTheirConstraints) {
    boost::json::value parsed;
    ASSERT_NO_THROW(parsed = boost::json::parse(devices_config_text()));
    ASSERT_TRUE(parsed.is_object());
    const auto& rows = parsed.as_object();
    // Adding or removing a row means changing this number, and also the upper bound of 22 below,
    // which is half of it.
    EXPECT_EQ(rows.size(), 44u);
    std::map<std::string, int> names;
    int lower_ending = 0;
    for (const auto& row : rows) {
        const std::string key(row.key());
        EXPECT_GE(key.size(), 6u) << key;
        EXPECT_LE(key.size(), 12u) << key;
        EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << key;
        // The driver matches keys as prefixes of the firmware text. If one key began another, a
        // firmware could match both, and the device chosen would depend on the search order.
        for (const auto& other : rows) {
            if (other.key() != row.key()) {
                EXPECT_FALSE(std::string_view(other.key()).starts_with(key)) << key << " prefixes " << other.key();
            }
        }
        ASSERT_TRUE(row.value().is_string()) << key;
        const std::string name(row.value().get_string());
        EXPECT_TRUE(name.starts_with("KELTRA-") && name.size() > 7) << name;
        // "KELTRA-" has 7 characters, so this leaves the part after the maker's prefix.
        const std::string designation = name.substr(7);
        const auto lower =
            std::count_if(designation.begin(), designation.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        // One lower-case letter is allowed, and only at the end, as in KTP070b. back() is reached
        // only when a letter was counted, so the designation is not empty there.
        EXPECT_TRUE(lower == 0 || (lower == 1 && designation.back() >= 'a' && designation.back() <= 'z')) << name;
        EXPECT_EQ(designation.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-"),
                  std::string::npos)
            << name;
        lower_ending += static_cast<int>(lower);
        ++names[name];
    }
    EXPECT_GT(lower_ending, 0) << "some designations end in a lower-case letter";
    EXPECT_LT(lower_ending, 22) << "most are capitals";
    int shared = 0;
    for (const auto& [name, n] : names) {
        EXPECT_LE(n, 2) << name;
        // The comparison adds 1 for each name used twice. With 44 rows and two such names there
        // are 42 distinct device names.
        shared += n == 2;
    }
    EXPECT_EQ(shared, 2) << "two pairs of keys share one device name each";
    EXPECT_EQ(rows.at("vx3568-hmi"), "KELTRA-VX3568-HMI");
    EXPECT_EQ(rows.at("tmx-ec1"), "KELTRA-TMX-EC1");
    EXPECT_EQ(std::string_view(ethercat_model_key).size(), 7u);
}

}  // namespace
}  // namespace kvm
