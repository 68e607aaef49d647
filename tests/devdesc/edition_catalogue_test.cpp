/*
 * Checks the XML device description that edition_devdesc() hands out for an edition code, first as
 * raw text and then as a parsed tree. A test usually starts with parse(), walks to a node with
 * child(), device() or section(), and flattens what it finds into strings with settings() or
 * layout(). One EXPECT_EQ on such a list then covers names, values, order, missing entries and
 * extra entries at once, and its failure output is readable. Feature tests work out the expected
 * lists from the bits of the code itself. The tests share only constants, so they can run in any
 * order.
 */
#include "devdesc/edition_catalogue.h"

#include "devdesc/xml_document.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kvm {
namespace {

using Node = XmlDocument::Node;

// Throws instead of returning an empty result, so a test can use the document without checking it
// first; gtest reports the exception as a failure of that test, and the message carries the code.
// The call yields a document of its own, which without() relies on when it edits the tree.
XmlDocument parse(int code) {
    const auto text = edition_devdesc(code);
    if (!text) throw std::runtime_error("no document for " + std::to_string(code));
    auto doc = XmlDocument::read(*text);
    if (!doc) throw std::runtime_error("document " + std::to_string(code) + " does not read");
    // The optional is a local that dies here, so its document is moved out rather than copied.
    return std::move(*doc);
}

// Looks only at direct children and takes the first match, so reaching a deeper element needs
// nested calls. A missing element throws with its name instead of letting an empty optional be
// dereferenced.
Node child(const XmlDocument& doc, Node parent, std::string_view local) {
    const auto n = doc.first_child_element(parent, local);
    if (!n) throw std::runtime_error("no element " + std::string(local));
    return *n;
}

Node device(const XmlDocument& doc) { return child(doc, *doc.root(), "Device"); }

// Gives the direct element children in document order, leaving out other node kinds such as the
// text between tags. An empty `name` accepts every element, which layout() and the connector test
// use; otherwise the name must match in full, prefix included, as in "ts:section".
std::vector<Node> element_children(const XmlDocument& doc, Node parent, std::string_view name = {}) {
    std::vector<Node> out;
    for (Node n : doc.children(parent)) {
        if (doc.kind(n) == XmlNodeKind::element && (name.empty() || doc.name(n) == name)) out.push_back(n);
    }
    return out;
}

/// The target settings section at `path` (names of nested sections), or nothing.
std::optional<Node> section(const XmlDocument& doc, std::vector<std::string_view> path) {
    // A missing ExtendedSettings or TargetSettings throws here, while a missing named section
    // below them gives an empty result. With an empty `path` the loop does not run and
    // TargetSettings itself is returned, which is how FeatureContent lists the top-level sections.
    Node at = child(doc, child(doc, device(doc), "ExtendedSettings"), "TargetSettings");
    for (std::string_view name : path) {
        std::optional<Node> found;
        for (Node s : element_children(doc, at, "ts:section")) {
            // The name attribute is optional, and an absent one never equals `name`, so an unnamed
            // section is passed over. If two siblings had the same name, the first would win.
            if (doc.attribute(s, "name") == name) {
                found = s;
                break;
            }
        }
        // Stops at the first level that is missing, so a gap anywhere in the path gives the same
        // empty result as a missing last section.
        if (!found) return std::nullopt;
        at = *found;
    }
    return at;
}

/// The direct settings of a section as "name type access value", in order.
std::vector<std::string> settings(const XmlDocument& doc, Node sec) {
    std::vector<std::string> out;
    // Nested sections are not entered, and settings with the same name each keep their own line.
    // The system events section depends on that, as it has four settings that are all called
    // "library".
    for (Node s : element_children(doc, sec, "ts:setting")) {
        const auto value = element_children(doc, s, "ts:value");
        // The name, type and access attributes are dereferenced without a check, so the setting
        // must carry all three.
        std::string line(*doc.attribute(s, "name"));
        line.append(" ").append(*doc.attribute(s, "type")).append(" ").append(*doc.attribute(s, "access")).append(" ");
        // Exactly one ts:value is the normal case, giving for example "maxtaskpriority integer
        // visible 31". With none or several, a marker such as "<0 values>" takes the place of the
        // text, so the comparison fails and shows why. A single empty value leaves the line ending
        // in the separating blank.
        if (value.size() == 1) line += doc.text(value[0]);
        else line.append("<").append(std::to_string(value.size())).append(" values>");
        out.push_back(std::move(line));
    }
    return out;
}

// A missing section becomes a one-line list that equals no expected list, so the test reports a
// plain mismatch and carries on instead of throwing.
std::vector<std::string> settings_at(const XmlDocument& doc, std::vector<std::string_view> path) {
    const auto s = section(doc, path);
    return s ? settings(doc, *s) : std::vector<std::string>{"<no section>"};
}

/// Names of the element children of a section: settings by name, sections as "[name]".
std::vector<std::string> layout(const XmlDocument& doc, Node sec) {
    std::vector<std::string> out;
    for (Node n : element_children(doc, sec)) {
        const std::string name(*doc.attribute(n, "name"));
        // The brackets keep a section apart from a setting of the same name, so a comparison also
        // notices when one has turned into the other.
        out.push_back(doc.name(n) == "ts:section" ? "[" + name + "]" : name);
    }
    return out;
}

// Reads an element exactly two levels below Device, for example the Name inside DeviceInfo. Either
// level missing throws from child().
std::string info_text(const XmlDocument& doc, std::string_view parent, std::string_view element) {
    return doc.text(child(doc, child(doc, device(doc), parent), element));
}

/// The document written out with the given identity elements blanked and,
/// when asked, the default cycle time removed: what must remain equal.
std::string without(int code, const std::vector<std::pair<std::string_view, std::string_view>>& blanked,
                    bool drop_cycle_time = false) {
    // The edits below change the tree, so they are made on a newly parsed document and cannot
    // affect another comparison.
    XmlDocument doc = parse(code);
    for (const auto& [parent, element] : blanked)
        doc.replace_content(child(doc, child(doc, device(doc), parent), element), "*");
    if (drop_cycle_time) {
        // The section is dereferenced unchecked, so `drop_cycle_time` is only for documents that
        // have a taskconfiguration section.
        const Node tasks = *section(doc, {"taskconfiguration"});
        // element_children() returns a finished vector, so removing a setting does not disturb the
        // list this loop is walking.
        for (Node s : element_children(doc, tasks, "ts:setting")) {
            if (doc.attribute(s, "name") == "cycletimedefault") doc.remove(s);
        }
    }
    return *doc.write();
}

// Each pair is a parent below Device and an element inside it, the same two steps that info_text()
// and without() take. The views point at string literals and so stay valid for the whole run.
const std::pair<std::string_view, std::string_view> name_el{"DeviceInfo", "Name"}, id_el{"DeviceIdentification", "Id"},
    order_el{"DeviceInfo", "OrderNumber"};

// The rejected codes probe the edges: 116 and 256 lie just outside the lowest and highest valid
// codes, 119, 125 and 244 are gaps between valid ones, and 375 would become the gap 119 if it were
// cut to eight bits.
TEST(EditionCatalogue, OnlyTheNineteenCodesHaveDocuments) {
    for (int code : {119, 244, 0, -117, 116, 125, 256, 1117, 375}) EXPECT_FALSE(edition_devdesc(code)) << code;
    for (int code : edition_codes) {
        const auto text = edition_devdesc(code);
        ASSERT_TRUE(text) << code;
        // Compares addresses, not contents: two calls must return a view of the same storage, so
        // equal text in a fresh buffer would fail.
        EXPECT_EQ(text->data(), edition_devdesc(code)->data()) << "handed out without copying";
    }
}

// Works on the raw bytes, because the declaration's quotes, the line ends and the indentation can
// no longer be checked reliably once the text has become a tree.
TEST(EditionCatalogue, TextFormOfEveryDocument) {
    for (int code : edition_codes) {
        const std::string_view text = *edition_devdesc(code);
        SCOPED_TRACE(code);
        EXPECT_TRUE(text.starts_with("<?xml version='1.0' encoding='UTF-8'?>\n<DeviceDescription "));
        EXPECT_TRUE(text.ends_with("</DeviceDescription>\n"));
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
        EXPECT_EQ(text.find('\t'), std::string_view::npos);
        // The unsigned type matters: where char is signed, a byte of 0x80 or more would be
        // negative and pass the comparison. ASSERT leaves the test at the first bad byte instead
        // of reporting a failure for every one in a text of over 70000 bytes.
        for (unsigned char c : text) ASSERT_LT(c, 0x80) << "plain ASCII";
        EXPECT_GT(text.size(), 70000u);
        EXPECT_LT(text.size(), 95000u);
        // Two blanks per level, text-only elements on one line, empty elements
        // self-closing: exactly what the writer makes of the tree.
        const auto written = XmlDocument::read(text)->write();
        // The stored text and the writer differ in two ways that are evened out here: the stored
        // declaration has single quotes, and the stored text ends in a line feed that the writer
        // leaves out. The declaration is 38 characters long, so `decl_end` is 38; for a text of
        // 80000 bytes the slice takes 79961 characters from index 38, keeping the line feed after
        // the declaration and dropping the last one at index 79999.
        const std::size_t decl_end = text.find('\n');
        EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
                      std::string(text.substr(decl_end, text.size() - decl_end - 1)),
                  *written);
    }
}

// Pins the identity of every edition by hand. An Id alone does not single out an edition: 128 and
// 240 both have "1810 000c" and differ in Name and OrderNumber.
TEST(EditionCatalogue, IdentityPerEntry) {
    const std::map<int, std::pair<std::string, std::string>> table = {
        {117, {"1810 0004", "1.0.0.0"}}, {118, {"1810 0005", "1.0.0.0"}}, {124, {"1810 0006", "1.0.0.0"}},
        {126, {"1810 0003", "1.0.0.0"}}, {127, {"1810 0002", "1.0.0.0"}}, {128, {"1810 000c", "???"}},
        {129, {"1810 000d", "???"}},     {130, {"1810 000e", "???"}},     {131, {"1810 000f", "???"}},
        {143, {"1810 0001", "???"}},     {240, {"1810 000c", "1.0.0.0"}}, {241, {"1810 000d", "1.0.0.0"}},
        {242, {"1810 000e", "1.0.0.0"}}, {243, {"1810 000f", "1.0.0.0"}}, {245, {"1810 0009", "1.0.0.0"}},
        {246, {"1810 000a", "1.0.0.0"}}, {252, {"1810 000b", "1.0.0.0"}}, {254, {"1810 0008", "1.0.0.0"}},
        {255, {"1810 0007", "1.0.0.0"}}};
    // Equal sizes together with parse(), which throws for a code without a document, make sure
    // that a newly added edition cannot be left out of this table unnoticed.
    ASSERT_EQ(table.size(), edition_codes.size());
    for (const auto& [code, ident] : table) {
        const XmlDocument doc = parse(code);
        SCOPED_TRACE(code);
        EXPECT_EQ(info_text(doc, "DeviceInfo", "Name"), "KELTRA-" + std::to_string(code) + "-ARM64-Linux-SM");
        EXPECT_EQ(info_text(doc, "DeviceIdentification", "Id"), ident.first);
        EXPECT_EQ(info_text(doc, "DeviceInfo", "OrderNumber"), ident.second);
        EXPECT_EQ(info_text(doc, "DeviceIdentification", "Type"), "4096");
        EXPECT_EQ(info_text(doc, "DeviceIdentification", "Version"), "3.5.19.50");
        EXPECT_EQ(info_text(doc, "DeviceInfo", "Description"), "CODESYS Control from Keltran_Technology");
        EXPECT_EQ(info_text(doc, "DeviceInfo", "Vendor"), "Keltran Technology Co., Ltd.");
    }
}

// Shows that the paired editions differ in the listed places and nowhere else. The listed elements
// must differ first; once they are blanked on both sides, the written documents must be identical.
TEST(EditionCatalogue, TableOfDifferences) {
    struct Pair {
        int a, b;
        std::vector<std::pair<std::string_view, std::string_view>> differing;
        bool cycle_time;
    };
    // The flag is set only for 129 and 241. There the cycle time differs in position as well as in
    // value, so blanking the value would still leave two unequal documents and the setting has to
    // be removed from both.
    const std::vector<Pair> pairs = {
        {118, 126, {name_el, id_el}, false},           {246, 254, {name_el, id_el}, false},
        {128, 240, {name_el, order_el}, false},        {130, 242, {name_el, order_el}, false},
        {131, 243, {name_el, order_el}, false},        {129, 241, {name_el, order_el}, true},
        {143, 255, {name_el, order_el, id_el}, false},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::to_string(p.a) + " vs " + std::to_string(p.b));
        const XmlDocument a = parse(p.a), b = parse(p.b);
        for (const auto& [parent, element] : p.differing) {
            // Without this check a pair could list an element that is in fact equal, and the
            // blanking below would hide the mistake.
            EXPECT_NE(info_text(a, parent, element), info_text(b, parent, element)) << element << " differs";
        }
        // Both sides get the same blanking, so whatever is still unequal is a difference that the
        // table does not list.
        EXPECT_EQ(without(p.a, p.differing, p.cycle_time), without(p.b, p.differing, p.cycle_time));
        if (!p.cycle_time) {
            // With nothing blanked the documents must differ, which shows that the equality above
            // comes from the blanking and not from two identical texts.
            EXPECT_NE(without(p.a, {}), without(p.b, {}));
        }
    }
    // Editions of different features differ beyond the identity.
    EXPECT_NE(without(117, {name_el, id_el}), without(245, {name_el, id_el}));
    // Guards against blanking so much that any two documents would look equal. The low bits of 129
    // select the target visualisation and those of 130 the web visualisation, so their feature
    // settings still differ with all three identity elements blanked. In the pair above, 117 and
    // 245 have the same low three bits, but only 245 is at or above 128.
    EXPECT_NE(without(129, {name_el, id_el, order_el}), without(130, {name_el, id_el, order_el}));
}

// Edition 241 is the exception in two ways: its default is t#1ms instead of t#2ms, and the setting
// comes after supportmicroseconds instead of before it.
TEST(EditionCatalogue, CycleTimeOf241AloneAfterMicroseconds) {
    for (int code : edition_codes) {
        const XmlDocument doc = parse(code);
        const auto names = layout(doc, *section(doc, {"taskconfiguration"}));
        // Gives the position of a name in the section, or the length of the list when the name is
        // absent, so the result is for comparing and not for indexing.
        const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
        const auto values = settings_at(doc, {"taskconfiguration"});
        const bool fast =
            std::find(values.begin(), values.end(), "cycletimedefault string visible t#1ms") != values.end();
        const bool normal =
            std::find(values.begin(), values.end(), "cycletimedefault string visible t#2ms") != values.end();
        // The two values are checked separately, so an edition with neither of them, or with both,
        // fails as well as one with the wrong value.
        EXPECT_EQ(fast, code == 241) << code;
        EXPECT_EQ(normal, code != 241) << code;
        EXPECT_EQ(at("cycletimedefault") > at("supportmicroseconds"), code == 241) << code;
    }
}

TEST(EditionCatalogue, ConnectorsOfEveryDocument) {
    for (int code : edition_codes) {
        const XmlDocument doc = parse(code);
        // Bit 4 of the code marks the SoftMotion editions: 124 and 143 have it, 128 and 240 do
        // not.
        const bool sm = (code & 4) != 0;
        std::vector<std::string> seen;
        // Each connector becomes one line made of four required attributes and, if it has an
        // InterfaceName, that element's name and text, for example "1280 GPIOSysfs parent false
        // local:GPIOs=GPIOs".
        for (Node c : element_children(doc, device(doc), "Connector")) {
            std::string row = std::string(*doc.attribute(c, "moduleType")) + ' ' +
                              std::string(*doc.attribute(c, "interface")) + ' ' +
                              std::string(*doc.attribute(c, "role")) + ' ' + std::string(*doc.attribute(c, "explicit"));
            if (const auto in = doc.first_child_element(c, "InterfaceName")) {
                row.append(" ").append(*doc.attribute(*in, "name")).append("=").append(doc.text(*in));
            }
            const auto kids = element_children(doc, c);
            // Every connector must end in a Var element with no content. The marker goes only on
            // rows that break this, and since no expected row has it, the comparison fails with
            // the reason in the text. The empty check must come first, because back() needs at
            // least one child.
            row += kids.empty() || doc.name(kids.back()) != "Var" || doc.first_child(kids.back())
                       ? " (no empty Var last)"
                       : "";
            seen.push_back(row);
        }
        // The order counts: the SoftMotion connector stands between the other two, so an edition
        // has either two or three connectors.
        std::vector<std::string> expected = {"256 Common.PCI parent false"};
        if (sm)
            expected.push_back(
                "1279 Common.SoftMotion.General parent true local:DrivePool=SoftMotion General Axis Pool");
        expected.push_back("1280 GPIOSysfs parent false local:GPIOs=GPIOs");
        EXPECT_EQ(seen, expected) << code;
    }
}

// Pins the outer structure on edition 255 alone. That code has bit 4 set, which is why three
// connectors are listed below Device.
TEST(EditionCatalogue, DocumentLayout) {
    const XmlDocument doc = parse(255);
    std::vector<std::string> top;
    for (Node n : element_children(doc, *doc.root())) {
        const auto ns = doc.attribute(n, "namespace");
        // An entry reads as the name, then "@" and the namespace attribute if there is one, then "
        // (empty)" if the element has no child node at all. "Device" standing bare therefore says
        // that it has no such attribute and is not empty.
        std::string entry(doc.name(n));
        if (ns) entry.append("@").append(*ns);
        if (!doc.first_child(n)) entry.append(" (empty)");
        top.push_back(std::move(entry));
    }
    EXPECT_EQ(top, (std::vector<std::string>{"Types@localTypes (empty)", "Strings@local (empty)", "Files@local (empty)",
                                             "Device"}));
    const Node root = *doc.root();
    EXPECT_EQ(doc.attribute(root, "xmlns"), "http://www.3s-software.com/schemas/DeviceDescription-1.0.xsd");
    EXPECT_EQ(doc.attribute(root, "xmlns:ts"), "http://www.3s-software.com/schemas/TargetSettings-0.1.xsd");
    EXPECT_EQ(doc.attribute(root, "xmlns:xsi"), "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_EQ(doc.attribute(root, "xsi:schemaLocation"),
              "http://www.3s-software.com/schemas/DeviceDescription-1.0.xsd DeviceDescription-1.0.xsd "
              "http://www.3s-software.com/schemas/TargetSettings-0.1.xsd TargetSettings-0.1.xsd");
    std::vector<std::string> dev;
    for (Node n : element_children(doc, device(doc))) dev.emplace_back(doc.name(n));
    EXPECT_EQ(dev, (std::vector<std::string>{"DeviceIdentification", "DeviceInfo", "DriverInfo", "Functional",
                                             "ExtendedSettings", "Connector", "Connector", "Connector"}));
    const Node functional = child(doc, device(doc), "Functional");
    const Node object = child(doc, functional, "ChildObject");
    EXPECT_EQ(doc.text(child(doc, object, "ObjectGuid")), "8ceeba4e-ac7a-4fbd-9415-bfb2d98668ab");
    EXPECT_EQ(doc.text(child(doc, object, "ObjectName")), "Plc Logic");
    EXPECT_EQ(doc.attribute(child(doc, functional, "Attribute"), "name"), "StdCommunicationLink");
    EXPECT_EQ(doc.text(child(doc, functional, "Attribute")), "True");
}

// Derives the expected content of each edition from its code and builds every list in document
// order, so an optional entry has to be pushed at exactly the place where the document has it.
TEST(EditionCatalogue, FeatureContent) {
    for (int code : edition_codes) {
        SCOPED_TRACE(code);
        const XmlDocument doc = parse(code);
        // The low three bits and the 128 limit each switch one feature. For example, 117 has low
        // bits 101, giving tv and sm, and is below 128; 131 has low bits 011, giving tv and wv,
        // and is multi core.
        const bool tv = code & 1, wv = code & 2, sm = code & 4, mc = code >= 128;
        // SVG goes with either visualisation, except in 130 and 242. Those are the two editions
        // with wv but neither tv nor sm; 118, for example, has wv and sm and does support it.
        const bool svg = (tv || wv) && code != 130 && code != 242;

        // Sections of the target settings, in order.
        std::vector<std::string> sections = {
            "[runtime_identification]", "[onlinemanager]",       "[runtime_features]", "[taskconfiguration]",
            "[library-management]",     "[symbolconfiguration]", "[memory-layout]",    "[codegenerator]",
            "[visualization]",          "[deviceconfiguration]"};
        // The optional section belongs between deviceconfiguration and alarmmanager, so it is
        // added before the loop appends the rest.
        if (sm) sections.push_back("[softmotion]");
        for (const char* s :
             {"[alarmmanager]", "[trace]", "[trendrecording]", "[networkvariables]", "[dataserver]", "[opcuaserver]"}) {
            sections.push_back(s);
        }
        // All the expected names are in brackets, so this also demands that TargetSettings holds
        // no setting directly. It covers the absence of "[softmotion]" in the other editions too.
        EXPECT_EQ(layout(doc, *section(doc, {})), sections);

        // Libraries the driver pulls in.
        std::vector<std::string> libs;
        for (Node l : element_children(doc, child(doc, device(doc), "DriverInfo"), "RequiredLib")) {
            libs.push_back(std::string(*doc.attribute(l, "libname")) + "/" +
                           std::string(*doc.attribute(l, "identifier")));
        }
        std::vector<std::string> want_libs = {"IoStandard/iostandardlib"};
        if (sm) want_libs.insert(want_libs.end(), {"SM3_Basic/deviceLib", "SM3_CNC/deviceLib"});
        EXPECT_EQ(libs, want_libs);

        // Multi core.
        const auto features = settings_at(doc, {"runtime_features"});
        std::vector<std::string> want_features = {
            "locked_mode_supported boolean visible 1",        "default_for_application_info_download boolean visible 1",
            "encrypted_download_supported boolean visible 1", "cycle_control_in_iec boolean edit 1",
            "breakpoints_supported boolean visible 1",        "operational_mode_supported boolean visible 1",
            "set_next_statement_supported boolean visible 1"};
        // The multi core flag comes second to last, ahead of the OPC UA entry that every edition
        // has.
        if (mc) want_features.push_back("support-multicore boolean visible 1");
        want_features.push_back("opcua_server_supported boolean visible 1");
        EXPECT_EQ(features, want_features);
        const auto tasks = layout(doc, *section(doc, {"taskconfiguration"}));
        // Multi core editions add a taskgroups section and then a plain setting at the end of the
        // section; in the others the priority list comes last. layout() is needed here because
        // settings() would not show the sections.
        EXPECT_EQ(tasks.back(), mc ? "multicore-cores" : "[priorityinfo]");
        if (mc) {
            EXPECT_EQ(tasks[tasks.size() - 2], "[taskgroups]");
            EXPECT_EQ(settings_at(doc, {"taskconfiguration", "taskgroups"}),
                      std::vector<std::string>{"taskgroups-editable boolean visible 1"});
            EXPECT_EQ(settings_at(doc, {"taskconfiguration"}).back(), "multicore-cores string visible -2,0-3");
        }

        // Visualisation.
        std::vector<std::string> support = {
            "targetvisualization boolean visible " + std::string(tv ? "1" : "0"),
            "targetvisualization_insertbydefault boolean visible " + std::string(tv ? "1" : "0")};
        // The list grows from two entries that every edition has, set to 0 or 1 by tv. Edition 128
        // stops at those two, 130 has six (2 + 1 + 3), 129 has seven (2 + 1 + 4) and 131 has all
        // ten.
        if (tv || wv) support.push_back("supportslocalvisualizationfiles boolean visible 1");
        if (wv) {
            for (const char* n : {"webvisualization", "webvisualization_insertbydefault", "integratedwebserver"}) {
                support.push_back(std::string(n) + " boolean visible 1");
            }
        }
        if (tv) {
            for (const char* n : {"targetvisualization_antialiasing", "targetvisualization_antialiasing_default",
                                  "targetvisualization_supportskeyboard", "targetvisualization_supportsoverlay"}) {
                support.push_back(std::string(n) + " boolean visible 1");
            }
        }
        EXPECT_EQ(settings_at(doc, {"visualization", "targetsupport"}), support);
        const auto constraints = section(doc, {"visualization", "TargetConstraints"});
        // Editions without any visualisation, such as 124 and 128, must lack this section
        // altogether, so the optional is checked here instead of going through settings_at().
        EXPECT_EQ(constraints.has_value(), tv || wv);
        if (constraints) {
            std::vector<std::string> want = {
                "TargetImageFormats string visible *.bmp|*.jpg|*.emf|*.gif|*.png|*.tif|*.ico" +
                    std::string(svg ? "|*.svg" : ""),
                "SupportGradientFill boolean visible 1",
                "SupportSemiTransparentDrawing boolean visible 1",
                "SupportRealPaintCommands boolean visible 1",
                "SupportButtonImagePosition boolean visible 1",
                "InteriorRotationElements string visible Rectangle|Rounded Rectangle|Ellipse|Image"};
            if (svg) want.push_back("SupportedSVGProfile string visible Tiny");
            EXPECT_EQ(settings(doc, *constraints), want);
            // layout() counts sections as well as settings, so index 5 places this section after
            // the fifth setting, SupportButtonImagePosition, and before InteriorRotationElements.
            // The settings() comparison above cannot see that position.
            EXPECT_EQ(layout(doc, *constraints)[5], "[TargetVisualElements]");
            EXPECT_EQ(
                settings_at(doc, {"visualization", "TargetConstraints", "TargetVisualElements"}),
                (std::vector<std::string>{"AvailableElements string visible NativeControl",
                                          "AdditionalAvailableElements string visible NativeControl|BrowserControl"}));
        }
        if (sm) {
            EXPECT_EQ(settings_at(doc, {"softmotion"}), std::vector<std::string>{"enabled integer visible 1"});
        }
    }
}

// Reads only edition 124, which has neither visualisation and is below 128. Its taskconfiguration
// list therefore ends without the multicore-cores setting that codes from 128 upwards add.
TEST(EditionCatalogue, SettingsCommonToAll) {
    const XmlDocument doc = parse(124);
    EXPECT_EQ(settings_at(doc, {"runtime_identification"}),
              std::vector<std::string>{"version string visible 3.5.19.50"});
    EXPECT_EQ(settings_at(doc, {"onlinemanager"}),
              std::vector<std::string>{"communication-buffer-size integer edit 65536"});
    EXPECT_EQ(settings_at(doc, {"runtime_features", "boot_project"}),
              (std::vector<std::string>{"boot_project_on_download_tag boolean edit 1",
                                        "boot_project_on_download_default boolean edit 1"}));
    EXPECT_EQ(
        settings_at(doc, {"taskconfiguration"}),
        (std::vector<std::string>{"supportevent boolean visible 1", "supportextendedwatchdog boolean visible 1",
                                  "defaulttaskpriority integer visible 1", "maxtaskpriority integer visible 31",
                                  "maxnumoftasks integer visible 100", "maxeventtasks integer visible 100",
                                  "maxintervaltasks integer visible 100", "maxexternalevents integer visible 100",
                                  "maxfreetasks integer visible 100", "externalevents cdata hidden ",
                                  "supportstatus boolean visible 1", "maxstatustasks integer visible 100",
                                  "cycletimedefault string visible t#2ms", "supportmicroseconds boolean readonly 1"}));
    EXPECT_EQ(settings_at(doc, {"library-management", "library-manager-filter", "filter-entry"}),
              std::vector<std::string>{"hide-category string visible 5753032d-83cc-463f-8562-37bcff9c28db"});
    // Values are compared as written, so 0x20000 would not match 131072 although the number is the
    // same.
    EXPECT_EQ(settings_at(doc, {"memory-layout"}),
              (std::vector<std::string>{"max-stack-size integer visible 0x20000", "dynamic-retain boolean visible true",
                                        "dynamic-persistent boolean visible true",
                                        "allocation-plus-in-percent integer visible 30",
                                        "stack-alignment integer visible 16", "pack-mode integer visible 8"}));
    EXPECT_EQ(layout(doc, *section(doc, {"memory-layout", "areas"})),
              (std::vector<std::string>{"number", "[area_0]", "[area_1]", "[area_2]", "[area_3]"}));
    EXPECT_EQ(settings_at(doc, {"memory-layout", "areas", "area_2"}),
              (std::vector<std::string>{"flags integer visible 0x0120", "minimal-area-size integer visible 0x1000",
                                        "allocation-plus-in-percent integer visible 20"}));
    EXPECT_EQ(settings_at(doc, {"memory-layout", "areas", "area_3"}),
              std::vector<std::string>{"flags integer visible 0x0040"});
    const auto codegen = settings_at(doc, {"codegenerator"});
    // ASSERT rather than EXPECT, because the indexed lines below would read past the end of a
    // shorter list.
    ASSERT_EQ(codegen.size(), 16u);
    EXPECT_EQ(codegen[2], "Floating Point Unit boolean visible 0");
    // The trailing blank is intended: the setting has one value and that value is empty.
    EXPECT_EQ(codegen[3], "floating-point-precision string visible ");
    EXPECT_EQ(codegen[15], "backend-guid string visible {A371AE3C-17DA-4847-AE8B-E9EC561C936C}");
    EXPECT_EQ(settings_at(doc, {"networkvariables", "protocols", "protocol1"}),
              (std::vector<std::string>{"protocolname string visible UDP", "library string visible NetVarUdp",
                                        "libraryversion string visible *", "packetsize integer visible 256"}));
    EXPECT_EQ(settings_at(doc, {"opcuaserver", "informationmodels"}),
              (std::vector<std::string>{"http://opcfoundation.org/UA/ string visible 2021-09-15T00:00:00Z",
                                        "http://opcfoundation.org/UA/DI/ string visible 2021-03-09T00:00:00Z",
                                        "http://PLCopen.org/OpcUa/IEC61131-3/ string visible 2020-11-25T00:00:00Z"}));
    EXPECT_EQ(settings_at(doc, {"dataserver"}),
              (std::vector<std::string>{"supportedbydevice boolean visible 1",
                                        "protocolsupport string visible 3S_Symbolic,3S_Addresses"}));
}

TEST(EditionCatalogue, SystemEventsPrioritiesAndPlaceholders) {
    const XmlDocument doc = parse(117);
    const Node events = *section(doc, {"taskconfiguration", "systemevents"});
    EXPECT_EQ(settings(doc, events), (std::vector<std::string>{"library string visible CmpEventMgr, * (System)",
                                                               "library string visible Component Manager, * (System)",
                                                               "library string visible CmpApp, * (System)",
                                                               "library string visible CmpIecTask, * (System)"}));
    const auto each = element_children(doc, events, "ts:section");
    // Fixing the count first makes the indexes below valid and makes 22 the last event.
    ASSERT_EQ(each.size(), 23u);
    EXPECT_EQ(settings(doc, each[2]),
              (std::vector<std::string>{
                  "eventname string visible PrepareStop",
                  "description string visible Called before application stops. Context=Communication task. "
                  "Debugging=Disabled",
                  "component-id string visible CmpApp.EventIDs.CMPID_CmpApp",
                  "event-id string visible CmpApp.EventIDs.EVT_PrepareStop",
                  "parameter-id string visible CmpApp.EventIDs.EVTPARAMID_CmpAppStop",
                  "parameter-version string visible CmpApp.EventIDs.EVTVERSION_CmpAppStop",
                  "parameter-struct string visible CmpApp.EVTPARAM_CmpAppStop"}));
    // Index 3 is the fourth setting of an event, its event-id, in the same order as in the full
    // lists above and below.
    EXPECT_EQ(settings(doc, each[19])[3], "event-id string visible CmpIecTask.EventIDs.EVT_IecTaskDebugLoop");
    EXPECT_EQ(settings(doc, each[22]),
              (std::vector<std::string>{
                  "eventname string visible PrepareExitTasks",
                  "description string visible Event is sent before exit all tasks during shutdown. Context=RTS Main "
                  "loop. Debugging=Disabled",
                  "component-id string visible Component_Manager.ComponentID.CMPID_CmpMgr",
                  "event-id string visible Component_Manager.EventIDs.EVT_CmpMgr_PrepareExitTasks",
                  "parameter-id string visible Component_Manager.EventIDs.EVTPARAMID_CmpMgr_Shutdown",
                  "parameter-version string visible Component_Manager.EventIDs.EVTVERSION_CmpMgr_Shutdown",
                  "parameter-struct string visible Component_Manager.EVTPARAM_CmpMgr_Shutdown"}));

    const auto priorities = settings_at(doc, {"taskconfiguration", "priorityinfo"});
    // The rows checked sit around the points where the wording changes. For priorities 0 to 15 the
    // FIFO number is 56 minus the priority, so 6 gives 50; from 16 on the nice value is the
    // priority minus 31, so 16 gives -15 and 31 gives 0.
    ASSERT_EQ(priorities.size(), 32u);
    EXPECT_EQ(priorities[0], "priority-0 string visible highest realtime priority above IRQs (SCHED FIFO 56)");
    EXPECT_EQ(priorities[4], "priority-4 string visible realtime priority above IRQs (SCHED FIFO 52)");
    EXPECT_EQ(priorities[5], "priority-5 string visible lowest realtime priority above IRQs (SCHED FIFO 51)");
    EXPECT_EQ(priorities[6], "priority-6 string visible realtime priority equal to IRQs (SCHED FIFO 50)");
    EXPECT_EQ(priorities[7], "priority-7 string visible highest realtime priority below IRQs (SCHED FIFO 49)");
    EXPECT_EQ(priorities[14], "priority-14 string visible realtime priority below IRQs (SCHED FIFO 42)");
    EXPECT_EQ(priorities[15], "priority-15 string visible lowest realtime priority below IRQs (SCHED FIFO 41)");
    EXPECT_EQ(priorities[16], "priority-16 string visible low linux default priority (SCHED OTHER 20) + nice(-15)");
    EXPECT_EQ(priorities[30], "priority-30 string visible low linux default priority (SCHED OTHER 20) + nice(-1)");
    EXPECT_EQ(priorities[31], "priority-31 string visible low linux default priority (SCHED OTHER 20) + nice(0)");

    const auto libs = settings_at(doc, {"library-management", "placeholder-libraries"});
    ASSERT_EQ(libs.size(), 126u);
    // A sample of the 126 entries keyed by position, with the first and the last included, so an
    // entry inserted or dropped in between shifts the rows after it and is noticed. Keys must stay
    // below the size asserted above, since the loop indexes without a check.
    const std::map<std::size_t, std::string> rows = {
        {0, "IoDrvBase string visible IoDrvBase, 3.5.17.0 (System)"},
        {1, "IoDriver Utility string visible IoDrvUtility, 3.5.18.0 (3S - Smart Software Solutions GmbH)"},
        {12, "CmpErrors string visible CmpErrors, 3.3.1.40 (System)"},
        {29, "CmpSysEthernet string visible SysEthernet, 3.5.19.0 (3S - Smart Software Solutions GmbH)"},
        {64, "SysTypes string visible SysTypes, 3.1.2.0 (System)"},
        {72, "CAA Async Manager string visible CAA Async Manager Extern, 3.5.17.0 (CAA Technical Workgroup)"},
        {82, "CAA MemBlockMan string visible CAA Memory Block Manager Extern, 3.5.18.0 (CAA Technical Workgroup)"},
        {90, "CAA Storage Imp string visible 3S Storage, 3.5.17.0 (3S - Smart Software Solutions GmbH)"},
        {95, "NetVarUdp string visible NetVarUdp, 3.5.19.0 (System)"},
        {106, "SysPipeWindows Implementation string visible NotImplementedByDevice, 3.5.17.0 (System)"},
        {115,
         "CmpOPCUAProviderAlarmConfiguration string visible CmpOPCUAProviderAlarmConfiguration, 3.5.19.50 (System)"},
        {125, "SysSocket Implementation string visible SysSocket Implementation, 3.5.19.0 (System)"},
    };
    for (const auto& [i, row] : rows) EXPECT_EQ(libs[i], row) << i;
}

}  // namespace
}  // namespace kvm
