/*
 * Pins down how XML is read and written by comparing whole output strings, so a changed blank or
 * line break fails a test. The table of rules sends each text through rewrite, which reads it and
 * writes it straight back, and compares the result with the shared declaration plus the expected
 * rest. Other tests keep the document open, find elements by local name, replace their content and
 * check what is written next. A refusal shows as an empty result, from read for a text it does not
 * accept and from write for content XML cannot carry.
 */
#include "devdesc/xml_document.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace kvm {
namespace {

// A failure becomes a marker text instead of an empty optional being dereferenced, so a failed
// comparison tells which half went wrong.
std::string rewrite(std::string_view text) {
    auto doc = XmlDocument::read(text);
    if (!doc) return "<read failed>";
    auto out = doc->write();
    return out ? *out : "<write failed>";
}

// Written first whatever the input declared. It has no line end, so expected texts begin with
// "\n"; they do not end in one, because the output stops at the last closing tag or comment.
constexpr std::string_view decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct RuleCase {
    const char* rule;
    std::string input;
    std::string expected;  // after the written declaration
    // GoogleTest finds this friend by argument lookup and prints the rule's wording in place of
    // the raw parameter.
    friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.rule; }
};

class WritingRule : public testing::TestWithParam<RuleCase> {};

TEST_P(WritingRule, ReadThenWrittenByteForByte) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(rewrite(c.input), std::string(decl) + c.expected) << c.rule;
}

// Names no encoding, so the bytes after it are read as UTF-8. It is a std::string so that + with a
// literal builds the input.
const std::string d = "<?xml version=\"1.0\"?>";

// The rules hinge on what was written just before a tag. In "<a>x<b/>y<c>z</c></a>" both opening
// tags follow text and stay on its line, while </a> follows the tag </c> and moves to a new one.
// Test names are built from the index, since the rules contain blanks that GoogleTest does not
// allow in names; a case inserted in the middle therefore renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Xml, WritingRule,
    testing::Values(
        RuleCase{"single-quoted lower-case declaration becomes double-quoted UTF-8",
                 "<?xml version='1.0' encoding='utf-8'?>\n<a/>\n", "\n<a/>"},
        RuleCase{"byte-order mark dropped", "\xEF\xBB\xBF" + d + "<a/>", "\n<a/>"},
        RuleCase{"CRLF line ends and tabs give way to LF and two blanks",
                 d + "\r\n<a>\r\n\t<b>\r\n\t\t<c/>\r\n\t</b>\r\n</a>\r\n", "\n<a>\n  <b>\n    <c/>\n  </b>\n</a>"},
        RuleCase{"text-only element on one line, text trimmed", d + "<a>\n    hi  there \t\n</a>",
                 "\n<a>hi  there</a>"},
        RuleCase{"white-space-only text dropped", d + "<a>  \n <b/>\n  </a>", "\n<a>\n  <b/>\n</a>"},
        RuleCase{"opening and closing tag with nothing between stay a pair", d + "<a><b></b></a>",
                 "\n<a>\n  <b></b>\n</a>"},
        RuleCase{"self-closing tag stays self-closing", d + "<a><b/></a>", "\n<a>\n  <b/>\n</a>"},
        RuleCase{"a pair around white space only becomes self-closing", d + "<a><b> \n </b></a>",
                 "\n<a>\n  <b/>\n</a>"},
        RuleCase{"no blank before />", d + "<a x=\"1\" />", "\n<a x=\"1\"/>"},
        RuleCase{"tags after text follow on the same line, a closing tag after a tag does not",
                 d + "<a>x<b/>y<c>z</c></a>", "\n<a>x<b/>y<c>z</c>\n</a>"},
        RuleCase{"tag after a child element starts a new line, text after it does not", d + "<a><b/>\n   tail\n</a>",
                 "\n<a>\n  <b/>tail</a>"},
        RuleCase{"comments and processing instructions in place, indented",
                 d + "<!-- before -->\n<?pi  some data?>\n<a>\n<!--in-->\n<?p?>\n</a>\n<!--after-->",
                 "\n<!-- before -->\n<?pi some data?>\n<a>\n  <!--in-->\n  <?p?>\n</a>\n<!--after-->"},
        RuleCase{"doctype kept as read, internal subset included",
                 d + "\n<!DOCTYPE a [\n<!ELEMENT a ANY>\n<!-- inside -->\n]>\n<a/>",
                 "\n<!DOCTYPE a [\n<!ELEMENT a ANY>\n<!-- inside -->\n]>\n<a/>"},
        RuleCase{"doctype after a comment", d + "<!--c--><!DOCTYPE a SYSTEM \"a.dtd\"><a/>",
                 "\n<!--c-->\n<!DOCTYPE a SYSTEM \"a.dtd\">\n<a/>"},
        RuleCase{"CDATA written as read, untrimmed, inline", d + "<a>\n <![CDATA[ x<&y ]]>\n</a>",
                 "\n<a><![CDATA[ x<&y ]]></a>"},
        RuleCase{"prefixes and namespace declarations kept",
                 d + "<p:a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:b p:c=\"1\"/><e/></p:a>",
                 "\n<p:a xmlns=\"urn:d\" xmlns:p=\"urn:p\">\n  <p:b p:c=\"1\"/>\n  <e/>\n</p:a>"},
        RuleCase{"text escaped, references resolved on reading", d + "<a>&lt;&amp;&gt;&#65;&#13;&apos;\"</a>",
                 "\n<a>&lt;&amp;&gt;A&#13;'\"</a>"},
        RuleCase{"attribute values escaped, with white space kept as references",
                 d + "<a b='say \"x\" &amp; &lt;y&gt;' c=\"&#10;&#9;&#13;'\"/>",
                 "\n<a b=\"say &quot;x&quot; &amp; &lt;y&gt;\" c=\"&#10;&#9;&#13;'\"/>"},
        RuleCase{"standalone no dropped", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='no'?><a/>", "\n<a/>"},
        RuleCase{"declared encoding governs decoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>",
                 "\n<a>\xC3\xA9</a>"},
        RuleCase{"multi-byte UTF-8 kept", d + "<a n=\"\xE4\xB8\xAD\">\xF0\x9F\x98\x80</a>",
                 "\n<a n=\"\xE4\xB8\xAD\">\xF0\x9F\x98\x80</a>"}),
    [](const testing::TestParamInfo<RuleCase>& param) { return "rule" + std::to_string(param.index); });

// The counterpart of the table's standalone='no', which is dropped; the encoding is written
// although the input named none.
TEST(XmlDocument, StandaloneYesWritesThirdAttribute) {
    EXPECT_EQ(rewrite("<?xml version=\"1.0\" standalone=\"yes\"?><a/>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a/>");
}

// An external entity is refused for its declaration alone, used or not. An external subset is
// accepted in the table above, but here a reference it might define would be skipped and its text
// lost. In the expansion case every level from l1 to l8 repeats the one before ten times, so &l8;
// stands for 100,000,000 copies of l0. In the UTF-8 case 0xC3 opens a two-byte sequence that 0x28
// cannot continue.
TEST(XmlDocument, RefusesWhatIsNotAWellFormedDocumentWithDeclaration) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no declaration", "<a/>"},
        {"blank before the declaration", " <?xml version=\"1.0\"?><a/>"},
        {"second declaration", d + "<a><?xml version=\"1.0\"?></a>"},
        {"second declaration after the root", d + "<a/>\n<?xml version=\"1.0\"?>"},
        {"stray closing tag", d + "<a></b></a>"},
        {"closing tag after the root", d + "<a/></a>"},
        {"unclosed element", d + "<a><b></a>"},
        {"two roots", d + "<a/><b/>"},
        {"no root", d},
        {"empty text", ""},
        {"undefined entity", d + "<a>&nope;</a>"},
        {"bad attribute quoting", d + "<a b=c/>"},
        {"invalid UTF-8", d + "<a>\xC3\x28</a>"},
        {"external entity declared", d + "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>"},
        {"external entity declared, not used", d + "<!DOCTYPE a [<!ENTITY x SYSTEM \"/etc/hostname\">]><a/>"},
        {"reference skipped for an unread external subset", d + "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&x;</a>"},
        {"entity expansion bomb", d + "<!DOCTYPE a [<!ENTITY l0 \"lollollollollollollollollollol\">"
                                      "<!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
                                      "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
                                      "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
                                      "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
                                      "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">"
                                      "<!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
                                      "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">"
                                      "<!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">]><a>&l8;</a>"},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(XmlDocument::read(text).has_value()) << what;
    }
}

// The reference yields x&amp;y, which is parsed to x&y and escaped again on writing, in the
// attribute as in the text. The doctype keeps the entity's declaration although no reference to it
// is left.
TEST(XmlDocument, InternalEntityIsExpanded) {
    EXPECT_EQ(rewrite(d + "<!DOCTYPE a [<!ENTITY e \"x&amp;y\">]><a t=\"&e;\">&e;</a>"),
              std::string(decl) + "\n<!DOCTYPE a [<!ENTITY e \"x&amp;y\">]>\n<a t=\"x&amp;y\">x&amp;y</a>");
}

TEST(XmlDocument, WriteReadWriteIsStable) {
    const std::string input =
        "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n"
        "<!-- top -->\r\n<!DOCTYPE r>\r\n<r xmlns:q=\"urn:q\">\r\n"
        "  <q:e a=\"1&#10;2\" b='&quot;'>  t &amp; u  </q:e>\r\n"
        "  <p></p><s/>\r\n  <m>x<i/>y<![CDATA[ z ]]></m>\r\n  <?pi d?>\r\n</r>\r\n";
    const std::string once = rewrite(input);
    // Without this check a failed read would pass unseen: the marker is itself no XML, so
    // rewriting it returns the same marker and the comparison below holds.
    ASSERT_NE(once, "<read failed>");
    EXPECT_EQ(rewrite(once), once);
}

TEST(XmlDocument, FindsChildrenByLocalNameAndReplacesContent) {
    auto doc = XmlDocument::read(d +
                                 "<r xmlns:x=\"urn:x\"><!--c--><x:Dev><Name n=\"keep\">old<b/><!--z--></Name>"
                                 "</x:Dev><Dev><Name>second</Name></Dev></r>");
    ASSERT_TRUE(doc);
    const auto root = doc->root();
    ASSERT_TRUE(root);
    EXPECT_EQ(doc->name(*root), "r");
    // Passes over the comment and matches x:Dev, the first of two elements with this local name.
    const auto dev = doc->first_child_element(*root, "Dev");
    ASSERT_TRUE(dev);
    EXPECT_EQ(doc->name(*dev), "x:Dev");
    EXPECT_FALSE(doc->first_child_element(*root, "x:Dev")) << "the prefix is not part of the local name";
    const auto name = doc->first_child_element(*dev, "Name");
    ASSERT_TRUE(name);
    // Drops the old text, the child element and the comment together, but leaves the attributes
    // alone.
    doc->replace_content(*name, "new & <improved>");
    EXPECT_EQ(*doc->write(), std::string(decl) +
                                 "\n<r xmlns:x=\"urn:x\">\n  <!--c-->\n  <x:Dev>\n"
                                 "    <Name n=\"keep\">new &amp; &lt;improved&gt;</Name>\n  </x:Dev>\n"
                                 "  <Dev>\n    <Name>second</Name>\n  </Dev>\n</r>");
    // The handle found before the replacement still refers to the same element after it.
    EXPECT_EQ(doc->attribute(*name, "n"), "keep");
    EXPECT_EQ(doc->text(*name), "new & <improved>");
}

// Empty content set by a caller is written as a pair, even where the tag was read as self-closing.
TEST(XmlDocument, ReplacingContentOfSelfClosingElementGivesPair) {
    auto doc = XmlDocument::read(d + "<r><a/></r>");
    ASSERT_TRUE(doc);
    doc->replace_content(*doc->first_child_element(*doc->root(), "a"), "");
    EXPECT_EQ(*doc->write(), std::string(decl) + "\n<r>\n  <a></a>\n</r>");
}

TEST(XmlDocument, WriteRefusesCharactersXmlCannotCarry) {
    // The first text is joined from two literals because "\x01b" would be read as a single hex
    // escape. The second passes its length, or it would end at the NUL. The last one is
    // well-formed UTF-8, yet U+FFFE is not a character XML allows.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"control character", std::string("a\x01") + "b"},
        {"NUL", std::string("a\0b", 3)},
        {"broken UTF-8", "a\xC3"},
        {"surrogate", "\xED\xA0\x80"},
        {"U+FFFE", "\xEF\xBF\xBE"},
    };
    for (const auto& [what, text] : cases) {
        auto doc = XmlDocument::read(d + "<r/>");
        ASSERT_TRUE(doc);
        // Bad text is taken without complaint here; the refusal comes from write.
        doc->replace_content(*doc->root(), text);
        EXPECT_FALSE(doc->write().has_value()) << what;
    }
}

}  // namespace
}  // namespace kvm
