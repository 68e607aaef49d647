// Checks the two constant documents in data/devdescs as they are stored in the
// repository: their text form, the facts the generator relies on, and the
// validity of the EtherCAT slave information against the ETG schema.

#include <expat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Reads two stored XML files and checks them in three ways: a scan of the raw bytes and lines,
// assertions on a small tree built with expat, and a run of the external xmllint program on an
// edited copy. The expat callbacks share one ParseState, whose current node and stack of raw texts
// move in step with the open elements. The two document fixtures parse their file once per suite
// and hand out pointers into a static tree, which stay valid until the suite is torn down. The
// schema fixture instead makes a temporary directory for each test and passes environ on to the
// spawned process.
extern char** environ;

namespace {

// KVM_SOURCE_DIR and KVM_TEST_DIR are not defined here; the build has to supply them as string
// literals.
const std::string gpio_path = std::string(KVM_SOURCE_DIR) + "/data/devdescs/KELTRA_GPIO_1.0.0.3.devdesc.xml";
const std::string esi_path = std::string(KVM_SOURCE_DIR) + "/data/devdescs/KELTRA-TALMOX-EC_20260318.xml";
const std::string esi_schema = std::string(KVM_TEST_DIR) + "/schemas/esi/EtherCATInfo.xsd";

// Binary mode keeps the byte order mark and the CR LF pairs as stored. A file that cannot be
// opened gives an empty string and no error, so the callers have to notice that themselves.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---------------------------------------------------------------------------
// A light tree of the document: elements with attributes, trimmed text and
// children; comments are kept as nodes named "#comment".
// ---------------------------------------------------------------------------

struct Node {
    // The name as written, prefix included, because the parser is created without namespace
    // handling. "#comment" cannot clash with an element, since "#" is not allowed in XML names.
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    // The element's own character data, untrimmed. Pieces before and after a child are joined, and
    // text inside a child belongs to that child.
    std::string text;
    // Held by pointer so that a node keeps its address when the vector grows; parent and
    // ParseState::current rely on that.
    std::vector<std::unique_ptr<Node>> children;
    Node* parent = nullptr;

    // An absent attribute gives "<missing>" rather than an empty string, so it differs from an
    // attribute that is present but empty and shows up clearly in a failed comparison.
    std::string attr(std::string_view key) const {
        for (const auto& [k, v] : attrs) {
            if (k == key) return v;
        }
        return "<missing>";
    }
    bool has_attr(std::string_view key) const {
        return std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == key; });
    }
    // Looks at direct children and returns the first match, or null if there is none. A chained
    // call therefore needs the earlier links to exist.
    const Node* child(std::string_view n) const {
        for (const auto& c : children) {
            if (c->name == n) return c.get();
        }
        return nullptr;
    }
    // Takes direct children, unlike find_all. For a HostParameterSet this leaves out the Parameter
    // elements nested in its ParameterSection children.
    std::vector<const Node*> all(std::string_view n) const {
        std::vector<const Node*> out;
        for (const auto& c : children) {
            if (c->name == n) out.push_back(c.get());
        }
        return out;
    }
    std::string child_text(std::string_view n) const {
        const Node* c = child(n);
        return c ? c->text : "<missing>";
    }
    // Every element of the given name anywhere below this one, in document order.
    void find_all(std::string_view n, std::vector<const Node*>& out) const {
        for (const auto& c : children) {
            // Adding the node before descending gives document order, and a matching node is still
            // searched for matches below it.
            if (c->name == n) out.push_back(c.get());
            c->find_all(n, out);
        }
    }
    std::vector<const Node*> find_all(std::string_view n) const {
        std::vector<const Node*> out;
        find_all(n, out);
        return out;
    }
    // A canonical form of the subtree, for comparing two subtrees.
    std::string dump() const {
        // Attribute order, untrimmed text and comment nodes all go into the result, so two
        // subtrees that differ just in blanks compare as different. Nothing is escaped; the string
        // is meant for comparison, not for writing XML.
        std::string s = "<" + name;
        for (const auto& [k, v] : attrs) s += " " + k + "=" + v;
        s += ">" + text;
        for (const auto& c : children) s += c->dump();
        return s + "</" + name + ">";
    }
};

struct ParseState {
    Node root;  // holds the document element as its only element child
    // Points into this same object at first, so a ParseState must not be copied or moved. parse
    // keeps it on the heap and passes on the owning pointer.
    Node* current = &root;
    // Has one entry for each open element and none for root, so it is empty outside the document
    // element.
    std::vector<std::string> raw_texts;  // untrimmed text of the open elements
};

// Strips the four XML white space characters at both ends; text made up of blanks gives an empty
// string. For "  506 " b is 2 and e is 4, so three characters remain.
std::string trim(std::string_view s) {
    const auto* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* st = static_cast<ParseState*>(data);
    auto node = std::make_unique<Node>();
    node->name = name;
    node->parent = st->current;
    // expat passes names and values in turn, ended by a null pointer, hence the step of two.
    for (int i = 0; atts[i] != nullptr; i += 2) node->attrs.emplace_back(atts[i], atts[i + 1]);
    // The plain pointer has to be taken before the move, which leaves node empty.
    Node* raw = node.get();
    st->current->children.push_back(std::move(node));
    st->current = raw;
    st->raw_texts.emplace_back();
}

// The text is stored here because it is complete only when the element closes. expat reports
// matching end tags, so the stack entry removed is the one on_start added; after the document
// element, current is back at root.
void XMLCALL on_end(void* data, const XML_Char*) {
    auto* st = static_cast<ParseState*>(data);
    st->current->text = st->raw_texts.back();
    st->raw_texts.pop_back();
    st->current = st->current->parent;
}

// expat may deliver one text in several calls, and s is not zero-terminated, so the pieces are
// appended by length.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* st = static_cast<ParseState*>(data);
    if (!st->raw_texts.empty()) st->raw_texts.back().append(s, static_cast<size_t>(len));
}

// A comment gets no stack entry and does not become current, so the text on both sides of it still
// goes to the enclosing element. A comment outside the document element becomes a child of root.
void XMLCALL on_comment(void* data, const XML_Char* text) {
    auto* st = static_cast<ParseState*>(data);
    auto node = std::make_unique<Node>();
    node->name = "#comment";
    node->text = text;
    node->parent = st->current;
    st->current->children.push_back(std::move(node));
}

// Parses the text; the element texts stay untrimmed so that blanks around
// names can be counted. Fails the test on malformed input.
std::unique_ptr<ParseState> parse(const std::string& text) {
    auto st = std::make_unique<ParseState>();
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, st.get());
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetCommentHandler(p, on_comment);
    // The whole text goes in as one final buffer, so expat also reports an empty document or an
    // element left open as an error.
    const auto ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
    // An ASSERT cannot be used in a function that returns a value. After a failure the parser is
    // still freed and the partly built tree is returned. The error details must be read before
    // XML_ParserFree.
    EXPECT_EQ(ok, XML_STATUS_OK) << XML_ErrorString(XML_GetErrorCode(p)) << " at line " << XML_GetCurrentLineNumber(p);
    XML_ParserFree(p);
    return st;
}

// Skips comments that stand before the document element. With nothing to refer to it throws, which
// GoogleTest reports as a failure of the running test.
const Node& document_element(const ParseState& st) {
    for (const auto& c : st.root.children) {
        if (c->name != "#comment") return *c;
    }
    throw std::runtime_error("no document element");
}

// ---------------------------------------------------------------------------
// Text form
// ---------------------------------------------------------------------------

struct TextForm {
    // Also serves as the test name suffix, so it must be unique and consist of letters, digits and
    // underscores.
    const char* what;
    std::string path;
    bool bom;
    std::string indent_unit;
    // True requires a comment line straight after the XML declaration; false requires that no
    // comment stands there.
    bool editor_comment;
    std::string ending;  // the last bytes of the file
};

// GoogleTest finds this overload by argument type and uses it to print the parameter; without it
// the output would be a dump of the object's bytes.
void PrintTo(const TextForm& form, std::ostream* os) { *os << form.what; }

class StoredTextForm : public testing::TestWithParam<TextForm> {};

// rest is shortened step by step, first by the byte order mark and then by the declaration, so the
// order of these checks matters. The ending and the CR LF scan use the full text instead.
TEST_P(StoredTextForm, MatchesTheEditorThatWroteIt) {
    const TextForm& form = GetParam();
    const std::string text = read_file(form.path);
    // The lower limit also catches a file that could not be read, which arrives here as an empty
    // string.
    ASSERT_GT(text.size(), 10000u) << form.path;

    std::string_view rest = text;
    const std::string_view bom = "\xEF\xBB\xBF";
    EXPECT_EQ(rest.substr(0, 3) == bom, form.bom);
    // Depends on what the text holds, not on form.bom, so a wrong expectation does not make the
    // declaration check fail as well.
    if (rest.substr(0, 3) == bom) rest.remove_prefix(3);

    const std::string_view declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    ASSERT_EQ(rest.substr(0, declaration.size()), declaration);
    rest.remove_prefix(declaration.size());

    if (form.editor_comment) {
        const auto line_end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, line_end);
        EXPECT_TRUE(line.starts_with("<!--") && line.ends_with("-->") &&
                    line.find("edited with") != std::string_view::npos)
            << line;
    } else {
        EXPECT_FALSE(rest.starts_with("<!--"));
    }

    // The sizes are unsigned, so the subtraction below would wrap around for a text shorter than
    // the ending.
    ASSERT_GE(text.size(), form.ending.size());
    EXPECT_EQ(text.substr(text.size() - form.ending.size()), form.ending);

    // Every line ends in CR LF; no lone CR or LF anywhere.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
        }
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
        }
    }

    // One element or comment per line, indented by one unit per nesting level.
    std::istringstream lines{std::string(rest)};
    std::string line;
    int depth = 0;
    int number = 1;
    while (std::getline(lines, line)) {
        ++number;
        // getline splits at LF and leaves the CR in place. The last line of a file without a final
        // line end has no CR, hence the condition.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        // This has to stop the test, because substr would throw when given npos as its start.
        ASSERT_NE(start, std::string::npos) << "blank line " << number;
        const std::string body = line.substr(start);
        const bool closing = body.starts_with("</");
        // A closing tag stands at the level of its opening tag, so the depth drops before the
        // indent is compared. With <Modules> at depth 1 the lines inside are at depth 2, and
        // </Modules> is expected at 1 again.
        if (closing) --depth;
        std::string expected_indent;
        for (int d = 0; d < depth; ++d) expected_indent += form.indent_unit;
        ASSERT_EQ(line.substr(0, start), expected_indent) << "line " << number << ": " << line;
        // An element that is complete on its line must not raise the depth: <Id>5</Id> contains
        // "</" and <Var/> ends in "/>", while <Modules> alone does open a level.
        const bool opens = !closing && !body.starts_with("<!--") && !body.starts_with("<?") && !body.ends_with("/>") &&
                           body.find("</") == std::string::npos;
        if (opens) ++depth;
    }
    // A remainder would mean that opening and closing lines do not balance.
    EXPECT_EQ(depth, 0);
}

INSTANTIATE_TEST_SUITE_P(Documents, StoredTextForm,
                         testing::Values(TextForm{"gpio_bom_two_blanks_no_final_line_end", gpio_path, true, "  ", false,
                                                  "</Modules>\r\n</DeviceDescription>"},
                                         TextForm{"esi_tabs_editor_comment_final_line_end", esi_path, false, "\t", true,
                                                  "</Descriptions>\r\n</EtherCATInfo>\r\n"}),
                         [](const testing::TestParamInfo<TextForm>& p) { return std::string(p.param.what); });

// ---------------------------------------------------------------------------
// GPIO device description
// ---------------------------------------------------------------------------

class GpioDocument : public testing::Test {
protected:
    // Runs once before the first test of the suite. The tests read the tree through const
    // pointers, so they can share it; release hands ownership to state_, which TearDownTestSuite
    // deletes.
    static void SetUpTestSuite() { state_ = parse(read_file(gpio_path)).release(); }
    static void TearDownTestSuite() {
        delete state_;
        state_ = nullptr;
    }
    static const Node& root() { return document_element(*state_); }
    // Compares the ModuleId text exactly as stored, so blanks around the number would prevent a
    // match. An unknown id gives null.
    static const Node* module(const std::string& id) {
        for (const Node* m : root().child("Modules")->all("Module")) {
            if (m->child_text("ModuleId") == id) return m;
        }
        return nullptr;
    }
    static const Node* host_parameters(const std::string& id) {
        const Node* m = module(id);
        return m ? m->child("Connector")->child("HostParameterSet") : nullptr;
    }
    static ParseState* state_;
};
ParseState* GpioDocument::state_ = nullptr;

TEST_F(GpioDocument, RootTypesAndDevice) {
    const Node& r = root();
    EXPECT_EQ(r.name, "DeviceDescription");
    EXPECT_EQ(r.attr("xmlns"), "http://www.3s-software.com/schemas/DeviceDescription-1.0.xsd");
    EXPECT_EQ(r.attr("xmlns:ts"), "http://www.3s-software.com/schemas/TargetSettings-0.1.xsd");
    EXPECT_EQ(r.attr("xmlns:xsi"), "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_FALSE(r.has_attr("xsi:schemaLocation"));

    std::vector<std::string> order;
    // Comments count as children here, so one placed between the four sections would fail the
    // comparison.
    for (const auto& c : r.children) order.push_back(c->name);
    EXPECT_EQ(order, (std::vector<std::string>{"Types", "Strings", "Device", "Modules"}));
    EXPECT_TRUE(r.child("Strings")->children.empty());
    EXPECT_EQ(trim(r.child("Strings")->text), "");

    const Node* e = r.child("Types")->child("EnumType");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attr("name"), "GPIODirectionType");
    std::vector<std::string> enums;
    for (const Node* n : e->all("Enum")) {
        // Values are compared as text, not as numbers: "2#000" with its base prefix is not the
        // same as "0" here.
        enums.push_back(n->attr("identifier") + "=" + trim(n->child_text("Value")) + "/" +
                        trim(n->child_text("VisibleName")));
    }
    EXPECT_EQ(enums,
              (std::vector<std::string>{"unconfigured=255/not used", "Input=2#000/Input", "Output=2#001/Output"}));

    const Node* ident = r.child("Device")->child("DeviceIdentification");
    std::vector<std::string> seq;
    // A comment is reduced to "#", which fixes its position among the elements but not its
    // wording.
    for (const auto& c : ident->children) seq.push_back(c->name == "#comment" ? "#" : c->name + "=" + trim(c->text));
    EXPECT_EQ(seq, (std::vector<std::string>{"#", "Type=504", "#", "Id=1810 0001", "Version=1.0.0.3"}));

    const auto connectors = r.child("Device")->all("Connector");
    // Has to stop the test on a wrong count, because both entries are indexed below.
    ASSERT_EQ(connectors.size(), 2u);
    EXPECT_EQ(connectors[0]->attr("moduleType"), "1281");
    EXPECT_EQ(connectors[0]->attr("interface"), "GPIOSysfs");
    EXPECT_EQ(connectors[0]->attr("role"), "child");
    const Node* lib = connectors[0]->child("DriverInfo")->child("RequiredLib");
    ASSERT_EQ(lib->children.size(), 2u);
    EXPECT_EQ(lib->children[0]->name, "#comment");
    EXPECT_NE(lib->children[0]->text.find("FBInstance"), std::string::npos);
    EXPECT_EQ(lib->children[1]->child("Initialize")->attr("methodName"), "Initialize");
    EXPECT_EQ(connectors[1]->attr("moduleType"), "1282");
    EXPECT_EQ(connectors[1]->attr("role"), "parent");
    EXPECT_NE(connectors[1]->child("Var"), nullptr);
}

TEST_F(GpioDocument, ModuleVariantsCarrySixOrTwentyTwoSignals) {
    struct Row {
        std::string id;
        size_t signals;
    };
    for (const Row& row : {Row{"506", 6}, Row{"507", 6}, Row{"508", 22}, Row{"509", 22}}) {
        SCOPED_TRACE(row.id);
        const Node* set = host_parameters(row.id);
        ASSERT_NE(set, nullptr);
        // Inputs, then outputs, then sections, with nothing else in between.
        std::string kinds;
        // Writes the child order as a string of letters. Six signals must give
        // "iiiiiioooooossssss"; another element, a comment or an unknown channel adds "?" and
        // breaks the match.
        for (const auto& c : set->children) {
            if (c->name == "ParameterSection") {
                kinds += 's';
            } else if (c->name == "Parameter") {
                const std::string channel = c->child("Attributes")->attr("channel");
                kinds += channel == "input" ? 'i' : channel == "output" ? 'o' : '?';
            } else {
                kinds += '?';
            }
        }
        EXPECT_EQ(kinds, std::string(row.signals, 'i') + std::string(row.signals, 'o') + std::string(row.signals, 's'));
    }
    // The modules of a pair must agree in their whole parameter set, down to blanks and attribute
    // order.
    EXPECT_EQ(host_parameters("506")->dump(), host_parameters("507")->dump());
    EXPECT_EQ(host_parameters("508")->dump(), host_parameters("509")->dump());
}

// Signal i is spread over three places: its input parameter at i, its output parameter at 22 + i
// and its section at i. The numbering follows from the order inputs, outputs, sections, which the
// test on module variants checks.
TEST_F(GpioDocument, SignalTableWithItsIrregularities) {
    const Node* set = host_parameters("508");
    ASSERT_NE(set, nullptr);
    const auto params = set->all("Parameter");
    const auto sections = set->all("ParameterSection");
    // Guards the indexing below, where the last row reaches params[43] and sections[21].
    ASSERT_EQ(params.size(), 44u);
    ASSERT_EQ(sections.size(), 22u);

    struct Row {
        size_t i;
        const char* label;
        // Written out because it does not follow from i throughout: signal 21 has 1022. The output
        // and section ids are computed from i instead.
        const char* in_id;
        // In the rows below, one of the two access values is "readwrite" and the other "none", so
        // a signal can be used from one side.
        const char* in_access;
        const char* out_access;
        // One of the values of GPIODirectionType: 0 for input, 1 for output and 255 for not used.
        const char* direction;
        // The default of the section's second parameter. In these rows it equals 1000 + i up to
        // signal 5 and 1010 + i from signal 6 on, so DO7 has 1010 + 21 = 1031.
        const char* pin;
        const char* desc;
    };
    // A selection, not the full table: mostly the first and last signals of a run, and those that
    // break the numbering.
    const std::vector<Row> rows = {
        {0, "Power 5V", "1000", "readwrite", "none", "0", "1000", "Power 5V detect GPIO"},
        {1, "LVD", "1001", "readwrite", "none", "255", "1001", "LVD detect GPIO"},
        {2, "Buzzer", "1002", "none", "readwrite", "1", "1002", "configuration of GPIO bit"},
        {5, "User LED", "1005", "none", "readwrite", "1", "1005", "User LED control GPIO"},
        {6, "DI0", "1006", "readwrite", "none", "0", "1016", "DI0 control GPIO"},  // pins from 1016
        {13, "DI7", "1013", "readwrite", "none", "0", "1023", "DI7 control GPIO"},
        {14, "DO0", "1014", "none", "readwrite", "1", "1024", "DO0 control GPIO"},
        {20, "DO6", "1020", "none", "readwrite", "1", "1030", "DO6 control GPIO"},
        {21, "DO7", "1022", "none", "readwrite", "1", "1031", "DO7 control GPIO"},  // not 1021
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Node* in = params[row.i];
        const Node* out = params[22 + row.i];
        const Node* sec = sections[row.i];
        EXPECT_EQ(in->attr("ParameterId"), row.in_id);
        EXPECT_EQ(in->child("Attributes")->attr("onlineaccess"), row.in_access);
        EXPECT_EQ(trim(in->child_text("Name")), row.label);
        EXPECT_TRUE(in->child("Name")->attr("name").starts_with("local:in"));
        // The gap in the input ids does not carry over: DO7 has input id 1022 but output id 2021
        // and section ids 3021, 4021 and 5021.
        EXPECT_EQ(out->attr("ParameterId"), std::to_string(2000 + row.i));
        EXPECT_EQ(out->child("Attributes")->attr("onlineaccess"), row.out_access);
        EXPECT_TRUE(out->child("Name")->attr("name").starts_with("local:out"));
        EXPECT_EQ(trim(sec->child_text("Name")), row.label);
        // The names count from 1 while i counts from 0, so DI0 at index 6 is local:Bit7.
        EXPECT_EQ(sec->child("Name")->attr("name"), "local:Bit" + std::to_string(row.i + 1));
        const auto sp = sec->all("Parameter");
        ASSERT_EQ(sp.size(), 3u);
        EXPECT_EQ(sp[0]->attr("ParameterId"), std::to_string(3000 + row.i));
        EXPECT_EQ(sp[0]->attr("type"), "local:GPIODirectionType");
        EXPECT_EQ(trim(sp[0]->child_text("Default")), row.direction);
        EXPECT_EQ(trim(sp[0]->child_text("Description")), row.desc);
        EXPECT_EQ(sp[1]->attr("ParameterId"), std::to_string(4000 + row.i));
        EXPECT_EQ(trim(sp[1]->child_text("Default")), row.pin);
        EXPECT_EQ(sp[2]->attr("ParameterId"), std::to_string(5000 + row.i));
        EXPECT_EQ(trim(sp[2]->child_text("Default")), "FALSE");
    }

    // Gathers ids from the whole document, nested parameters included. Repeated ids merge, which
    // does not matter for showing that 1021 is absent.
    std::set<std::string> ids;
    for (const Node* p : root().find_all("Parameter")) ids.insert(p->attr("ParameterId"));
    EXPECT_EQ(ids.count("1021"), 0u);
    for (const Node* a : root().find_all("Attributes")) {
        // Joins three attributes into one comparison; if one is absent, "<missing>" appears at its
        // place in the message.
        EXPECT_EQ(a->attr("download") + a->attr("functional") + a->attr("offlineaccess"), "truefalsereadwrite");
    }
}

// ---------------------------------------------------------------------------
// EtherCAT slave information file
// ---------------------------------------------------------------------------

class EsiDocument : public testing::Test {
protected:
    static void SetUpTestSuite() { state_ = parse(read_file(esi_path)).release(); }
    static void TearDownTestSuite() {
        delete state_;
        state_ = nullptr;
    }
    static const Node& root() { return document_element(*state_); }
    static ParseState* state_;
};
ParseState* EsiDocument::state_ = nullptr;

// Expects bare digits without the "#x" prefix. The check for an empty string is needed because a
// search in it finds no wrong character either.
bool is_hex(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Drops the first two characters without looking at them. A text without hex digits after them
// makes stoul throw, which fails the test.
unsigned long hex_value(std::string_view s) {  // "#x1a00" -> 0x1a00
    return std::stoul(std::string(s.substr(2)), nullptr, 16);
}

TEST_F(EsiDocument, CouplerAndBitmaps) {
    const Node& r = root();
    EXPECT_EQ(r.attr("Version"), "1.3");
    EXPECT_EQ(r.attr("xsi:noNamespaceSchemaLocation"), "EtherCATInfo.xsd");
    EXPECT_EQ(trim(r.child("Vendor")->child_text("Id")), "#x0000177a");
    EXPECT_EQ(trim(r.child("Vendor")->child_text("Name")), "Keltran Technology Co., Ltd.");

    const Node* device = r.child("Descriptions")->child("Devices")->child("Device");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->attr("Physics"), "YY");
    EXPECT_EQ(trim(device->child_text("Type")), "KT-TALMOX-EC");
    EXPECT_EQ(device->child("Type")->attr("ProductCode"), "#x00000001");
    EXPECT_EQ(device->child("Profile")->child("Dictionary")->child("DataTypes")->all("DataType").size(), 11u);
    std::vector<std::string> objects;
    for (const Node* o : device->child("Profile")->child("Dictionary")->child("Objects")->all("Object"))
        objects.push_back(trim(o->child_text("Index")) + " " + trim(o->child_text("Name")));
    EXPECT_EQ(objects,
              (std::vector<std::string>{"#x1000 Device type", "#x1018 Identity", "#xf030 Configured Module Ident List",
                                        "#xf050 Scaned Module Ident List", "#xf080 Module Diagnosis List"}));
    EXPECT_EQ(device->all("Fmmu").size(), 3u);
    EXPECT_EQ(device->all("Sm").size(), 4u);
    const Node* slots = device->child("Slots");
    EXPECT_EQ(slots->attr("DownloadModuleIdentList"), "true");
    std::vector<std::string> classes;
    for (const Node* c : slots->child("Slot")->all("ModuleClass"))
        classes.push_back(trim(c->child_text("Class")) + "/" + trim(c->child_text("Name")));
    EXPECT_EQ(classes,
              (std::vector<std::string>{"Digital Input/Digital Input Modules", "Digital Output/Digital Output Modules",
                                        "Analog Input/Analog Input Modules", "Analog Output/Analog Output Modules",
                                        "High Speed Count/High Speed Count Modules", "Specific/Specific Modules"}));

    // Three copies of one 16 x 14 bitmap file of 230 bytes.
    const auto images = r.find_all("ImageData16x14");
    ASSERT_EQ(images.size(), 3u);
    const std::string image = trim(images[0]->text);
    // Two hex digits stand for one byte, so 230 bytes give 460 characters.
    EXPECT_EQ(image.size(), 460u);
    EXPECT_TRUE(is_hex(image));
    // The size field follows "BM" with its lowest byte first: E6 00 00 00 is 0xE6, or 230.
    EXPECT_TRUE(image.starts_with("424DE6000000"));       // "BM", file size 230
    // Digit 36 is byte 18, where a BMP file keeps its width and then its height, four bytes each
    // with the lowest byte first: 10 00 00 00 is 16 and 0E 00 00 00 is 14.
    EXPECT_EQ(image.substr(36, 16), "100000000E000000");  // width 16, height 14
    for (const Node* i : images) EXPECT_EQ(trim(i->text), image);
}

// Applies the same rules to each module and gathers classes, idents and configuration objects on
// the way; the totals are compared after the loop.
TEST_F(EsiDocument, ThirtySixModules) {
    const auto modules = root().child("Descriptions")->child("Modules")->all("Module");
    ASSERT_EQ(modules.size(), 36u);
    std::map<std::string, int> per_class;
    // A set drops repeats, so a size of 36 at the end shows that no two modules share an ident.
    std::set<std::string> idents;
    int config_objects = 0;
    for (const Node* m : modules) {
        const Node* type = m->child("Type");
        const std::string code = trim(type->text);
        SCOPED_TRACE(code);
        ++per_class[type->attr("ModuleClass")];
        const std::string ident = type->attr("ModuleIdent");
        EXPECT_TRUE(!ident.empty() && ident.find_first_not_of("0123456789") == std::string::npos);
        idents.insert(ident);
        EXPECT_EQ(type->attr("ModulePdoGroup"), "0");

        const auto tx = m->all("TxPdo");
        const auto rx = m->all("RxPdo");
        // Stops the test because tx[0] is used below. An RxPdo is optional, so none is accepted
        // too.
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_LE(rx.size(), 1u);
        struct Pdo {
            const Node* node;
            const char* sm;
            const char* index;
            // The area an entry's object index must lie in, given by its highest hex digit.
            unsigned long range;
        };
        // In EtherCAT, a TxPdo carries data from the slave to the master and an RxPdo the other
        // way, so each has its own sync manager, PDO index and object area.
        std::vector<Pdo> pdos = {{tx[0], "3", "#x1a00", 0x6000}};
        if (!rx.empty()) pdos.push_back({rx[0], "2", "#x1600", 0x7000});
        for (const Pdo& pdo : pdos) {
            EXPECT_EQ(pdo.node->attr("Sm"), pdo.sm);
            EXPECT_EQ(trim(pdo.node->child_text("Index")), pdo.index);
            EXPECT_EQ(pdo.node->child("Index")->attr("DependOnSlot"), "1");
            const std::string fixed = pdo.node->attr("Fixed");
            // Two spellings occur: "0", with nothing asked of Mandatory, or "true" together with
            // Mandatory "0".
            EXPECT_TRUE(fixed == "0" || (fixed == "true" && pdo.node->attr("Mandatory") == "0")) << fixed;
            for (const Node* e : pdo.node->all("Entry")) {
                const unsigned long index = hex_value(trim(e->child_text("Index")));
                EXPECT_NE(e->child("SubIndex"), nullptr);
                EXPECT_NE(e->child("BitLen"), nullptr);
                // Index 0 marks a padding entry, which takes up bits but refers to no object. It
                // still needs SubIndex and BitLen, but must have no name or data type.
                if (index == 0) {
                    EXPECT_EQ(e->child("Name"), nullptr);
                    EXPECT_EQ(e->child("DataType"), nullptr);
                } else {
                    // The mask keeps the highest hex digit: 0x6010 & 0xf000 is 0x6000, which suits
                    // a TxPdo and not an RxPdo.
                    EXPECT_EQ(index & 0xf000, pdo.range) << trim(e->child_text("Index"));
                    EXPECT_EQ(e->child("Index")->attr("DependOnSlot"), "1");
                    EXPECT_NE(e->child("Name"), nullptr);
                    EXPECT_NE(e->child("DataType"), nullptr);
                }
            }
        }

        const Node* init = m->child("Mailbox")->child("CoE")->child("InitCmd");
        ASSERT_NE(init, nullptr);
        // "PS" is the EtherCAT state change from Pre-Operational to Safe-Operational.
        EXPECT_EQ(trim(init->child_text("Transition")), "PS");
        EXPECT_EQ(trim(init->child_text("Index")), "#x8000");
        EXPECT_EQ(init->child("Index")->attr("DependOnSlot"), "1");
        EXPECT_EQ(trim(init->child_text("SubIndex")), "1");
        const std::string data = trim(init->child_text("Data"));
        // Four hex digits, so the command writes two bytes.
        EXPECT_TRUE(data.size() == 4 && is_hex(data)) << data;

        // A Profile is optional. Where there is one, it must hold a single object named after the
        // module's type text; the final count of 28 means that 8 of the 36 modules have none.
        if (const Node* profile = m->child("Profile")) {
            const auto objs = profile->child("Dictionary")->child("Objects")->all("Object");
            ASSERT_EQ(objs.size(), 1u);
            EXPECT_EQ(trim(objs[0]->child_text("Index")), "#x2000");
            EXPECT_EQ(trim(objs[0]->child_text("Name")), code + " ConfigData");
            ++config_objects;
        }
    }
    // The six counts add up to 36, so a module with a missing or misspelt class would show up as a
    // further key.
    EXPECT_EQ(per_class, (std::map<std::string, int>{{"Digital Input", 6},
                                                     {"Digital Output", 7},
                                                     {"Analog Input", 10},
                                                     {"Analog Output", 6},
                                                     {"High Speed Count", 5},
                                                     {"Specific", 2}}));
    EXPECT_EQ(idents.size(), 36u);
    EXPECT_EQ(config_objects, 28);
}

// Works because parse leaves element text untrimmed. The exact counts pin the stray blanks as part
// of the stored form, so tidying the names would fail here. A name with a blank at both ends
// counts in both totals.
TEST_F(EsiDocument, NameTextsWithSurroundingBlanks) {
    int trailing = 0;
    int leading = 0;
    for (const Node* n : root().find_all("Name")) {
        if (!n->text.empty() && n->text.back() == ' ') ++trailing;
        if (!n->text.empty() && n->text.front() == ' ') ++leading;
    }
    EXPECT_EQ(trailing, 96);
    EXPECT_EQ(leading, 1);
}

// ---------------------------------------------------------------------------
// Schema validation with xmllint
// ---------------------------------------------------------------------------

struct ValidationCase {
    const char* what;
    // An empty string means that the text is not altered.
    std::string from;  // replaced once in the stored text
    std::string to;
    // Whether xmllint has to accept the altered copy with exit status 0.
    bool valid;
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.what; }

class EsiSchema : public testing::TestWithParam<ValidationCase> {
protected:
    void SetUp() override {
        // mkdtemp writes the final directory name over the X characters, so this must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/kvm_esi_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs xmllint on the file; returns its exit status and leaves its output in output_.
    int xmllint(const std::string& file) {
        const std::string log = dir_ + "/xmllint.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the order they were added. Standard output must already point to the
        // log when it is duplicated, or the error messages would go elsewhere.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // --noout keeps the document itself out of the log, and --nonet stops xmllint from
        // fetching anything over the network.
        std::vector<std::string> args = {"xmllint", "--noout", "--nonet", "--schema", esi_schema, file};
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must be complete before this loop and
        // must outlive the spawn call. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Searches PATH for the program and returns an error number directly instead of setting
        // errno.
        const int rc = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            output_ = "cannot start xmllint (package libxml2-utils)";
            return -1;
        }
        int status = 0;
        // The log is read only after the child has ended, so its output is complete.
        waitpid(pid, &status, 0);
        output_ = read_file(log);
        // A child ended by a signal has no exit status and gives -1, like a failed start. The
        // caller can so tell a missing verdict from a refusal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
    std::string output_;
};

// The schema version at hand lacks the DownloadModuleIdentList attribute of
// Slots, so every copy drops it before validation.
const std::string download_list_attribute = " DownloadModuleIdentList=\"true\"";

TEST_P(EsiSchema, ValidatesAgainstTheEtgSchema) {
    const ValidationCase& c = GetParam();
    std::string text = read_file(esi_path);
    const auto at = text.find(download_list_attribute);
    ASSERT_NE(at, std::string::npos);
    // The erase below removes one occurrence, so a second one would stay in the copy and upset the
    // validation.
    ASSERT_EQ(text.find(download_list_attribute, at + 1), std::string::npos);
    text.erase(at, download_list_attribute.size());
    if (!c.from.empty()) {
        const auto pos = text.find(c.from);
        // Without this stop, a control whose text is no longer in the document would validate an
        // unaltered copy.
        ASSERT_NE(pos, std::string::npos) << c.from;
        text.replace(pos, c.from.size(), c.to);
    }
    const std::string file = dir_ + "/esi.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(file, std::ios::binary) << text;

    const int status = xmllint(file);
    // A negative status means that xmllint gave no verdict, which must not count as the refusal a
    // control expects.
    ASSERT_GE(status, 0) << output_;
    if (c.valid) {
        EXPECT_EQ(status, 0) << output_;
    } else {
        EXPECT_NE(status, 0) << output_;
    }
}

// stored_text must pass with the same schema and command as the controls, so a refusal there can
// be put down to the edit. In the image control, "424D" becomes "424", which leaves 459 digits,
// and hex data needs pairs.
INSTANTIATE_TEST_SUITE_P(Copies, EsiSchema,
                         testing::Values(ValidationCase{"stored_text", "", "", true},
                                         // The controls show that the check notices a broken document.
                                         ValidationCase{"control_missing_group_type_is_refused",
                                                        "<GroupType>EvaBoardDemo</GroupType>", "", false},
                                         ValidationCase{"control_odd_image_digits_are_refused", "<ImageData16x14>424D",
                                                        "<ImageData16x14>424", false},
                                         ValidationCase{"control_unknown_attribute_is_refused", "<Slots",
                                                        "<Slots MaxModules=\"2\"", false}),
                         [](const testing::TestParamInfo<ValidationCase>& p) { return std::string(p.param.what); });

}  // namespace
