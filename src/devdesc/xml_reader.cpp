// XmlDocument::read: expat's events turned into the tree.
#include "devdesc/xml_document.h"

#include "base/ascii_text.h"

#include <expat.h>

#include <climits>
#include <cstring>

namespace kvm {
namespace {

// The four characters XML counts as white space; others, such as a no-break space, are content and
// survive trimming.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// State of one parse, handed to expat as user data and filled by the static handlers below.
// Character data is appended straight to the document's pool and stays pending until the next
// event turns it into a node, so a run that expat delivers in pieces becomes one text node. The
// stacks open and had_content are pushed and popped together.
struct XmlReader {
    static constexpr std::uint32_t none = XmlDocument::none;

    XmlReader(XmlDocument& d, XML_Parser p, std::string_view in) : doc(d), parser(p), input(in) {}

    XmlDocument& doc;
    XML_Parser parser;
    std::string_view input;

    /// Open elements, innermost last; the document node at the bottom.
    std::vector<XmlDocument::Node> open{XmlDocument::document_node};
    /// Whether anything at all (even white space) stood inside each open element.
    std::vector<char> had_content{0};
    // While this is set, the pending text is the tail of the pool, so flush_text() has to run
    // before anything else is stored.
    std::uint32_t text_start = none;  ///< pool offset of pending character data
    // Set between the start and end of a CDATA section; characters arriving then belong to that
    // node and are not trimmed.
    XmlDocument::Node cdata_node = none;
    bool saw_declaration = false;
    bool in_doctype = false;
    bool failed = false;
    /// Raw text of the doctype is copied only when the input is UTF-8 (or ASCII).
    bool input_is_utf8 = true;
    /// Byte offset just past the last top-level event, where a doctype may start.
    std::size_t top_level_end = 0;
    std::string doctype_name, doctype_system, doctype_public;
    bool doctype_has_subset = false;

    // XML_FALSE makes the stop final rather than a suspension that could be resumed.
    void fail() {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }

    // Offset in the input just past the current event: one that starts at byte 40 and takes 12
    // bytes ends at 52.
    std::size_t event_end() const {
        return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)) +
               static_cast<std::size_t>(XML_GetCurrentByteCount(parser));
    }

    // Spans hold 32-bit offsets, and UINT32_MAX is taken by none. Asked before an append, since
    // expanded entities can make the pool larger than the input.
    bool pool_full(std::size_t extra) const { return doc.pool_.size() + extra >= static_cast<std::size_t>(UINT32_MAX); }

    /// Turns pending character data into a trimmed text node, or drops it.
    void flush_text() {
        if (text_start == none) return;
        std::string& pool = doc.pool_;
        std::size_t begin = text_start, end = pool.size();
        while (begin < end && is_xml_space(pool[begin])) ++begin;
        while (end > begin && is_xml_space(pool[end - 1])) --end;
        // White space only: the pool goes back to its size before the run, and no node is made.
        if (begin == end) {
            pool.resize(text_start);
        } else {
            const auto n = doc.add_node(XmlNodeKind::text, open.back());
            doc.nodes_[n].value = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
            // Drops the trailing white space; leading white space stays in the pool unused. Two
            // blanks, "ab" and a line feed stored from offset 100 give the node {102, 2} and a
            // pool of 104 bytes.
            pool.resize(end);
        }
        text_start = none;
    }

    /// Common start of every event that makes a node inside the current element.
    void begin_node() {
        // Pending text comes first in the document, so its node has to be linked before the caller
        // adds the new one.
        flush_text();
        had_content.back() = 1;
    }

    static XmlReader& self(void* p) { return *static_cast<XmlReader*>(p); }

    static void on_declaration(void* p, const XML_Char* version, const XML_Char* encoding, int standalone) {
        XmlReader& r = self(p);
        r.saw_declaration = true;
        r.doc.version_ = r.doc.store(version ? version : "1.0");
        // expat passes 1 for "yes", 0 for "no" and -1 when nothing was said; the last two are not
        // told apart.
        r.doc.standalone_ = standalone == 1;
        if (encoding) {
            const std::string_view e = encoding;
            r.input_is_utf8 = ascii_iequals(e, "utf-8") || ascii_iequals(e, "us-ascii") || ascii_iequals(e, "ascii");
        }
        // The bytes 0xfe and 0xff never occur in UTF-8; at the start they belong to a UTF-16
        // byte-order mark, which outweighs the declared name.
        if (r.input.size() >= 2 && (static_cast<unsigned char>(r.input[0]) >= 0xfe)) r.input_is_utf8 = false;
        r.top_level_end = r.event_end();
    }

    static void on_start(void* p, const XML_Char* name, const XML_Char** atts) {
        XmlReader& r = self(p);
        r.begin_node();
        const auto n = r.doc.add_node(XmlNodeKind::element, r.open.back());
        const std::size_t name_size = std::strlen(name);
        if (r.pool_full(name_size)) return r.fail();
        r.doc.nodes_[n].name = r.doc.store({name, name_size});
        // Counts names and values separately, so two attributes give 4. Attributes defaulted by
        // the doctype come after these in atts and are left out, so they are not written into the
        // element.
        const int specified = XML_GetSpecifiedAttributeCount(r.parser);
        if (specified > 0) {
            auto& list = r.doc.attributes_;
            // An element's attributes are all pushed during this one call, so they lie side by
            // side and a start index with a count is enough to find them.
            r.doc.nodes_[n].first_attribute = static_cast<std::uint32_t>(list.size());
            r.doc.nodes_[n].attribute_count = static_cast<std::uint32_t>(specified / 2);
            for (int i = 0; i < specified; i += 2) {
                const std::string_view an = atts[i], av = atts[i + 1];
                if (r.pool_full(an.size() + av.size())) return r.fail();
                XmlDocument::Span ns = r.doc.store(an);
                XmlDocument::Span vs = r.doc.store(av);
                list.push_back({ns, vs});
            }
        }
        r.open.push_back(n);
        r.had_content.push_back(0);
    }

    static void on_end(void* p, const XML_Char*) {
        XmlReader& r = self(p);
        // Has to run before the pop, while the closing element is still the parent for its last
        // text.
        r.flush_text();
        const auto n = r.open.back();
        // expat reports no bytes for the end of an empty-element tag: only
        // "<a></a>" (nothing at all between the tags) gets the empty text child.
        if (!r.had_content.back() && XML_GetCurrentByteCount(r.parser) != 0) {
            const auto t = r.doc.add_node(XmlNodeKind::text, n);
            r.doc.nodes_[t].value = {static_cast<std::uint32_t>(r.doc.pool_.size()), 0};
        }
        r.open.pop_back();
        r.had_content.pop_back();
        // Only the document node is left open, so the element just closed was the root.
        if (r.open.size() == 1) r.top_level_end = r.event_end();
    }

    static void on_characters(void* p, const XML_Char* s, int len) {
        XmlReader& r = self(p);
        if (r.pool_full(static_cast<std::size_t>(len))) return r.fail();
        // expat may split one run over several calls, so the start is noted only for the first.
        // Even a single blank counts as content: an element holding nothing else gets no text
        // child, neither from flush_text() nor from on_end().
        if (r.cdata_node == none) {
            if (r.text_start == none) r.text_start = static_cast<std::uint32_t>(r.doc.pool_.size());
            r.had_content.back() = 1;
        }
        r.doc.pool_.append(s, static_cast<std::size_t>(len));
    }

    static void on_comment(void* p, const XML_Char* data) {
        XmlReader& r = self(p);
        if (r.in_doctype) return;  // part of the doctype's raw text
        r.begin_node();
        const std::string_view d = data;
        if (r.pool_full(d.size())) return r.fail();
        const auto n = r.doc.add_node(XmlNodeKind::comment, r.open.back());
        r.doc.nodes_[n].value = r.doc.store(d);
        if (r.open.size() == 1) r.top_level_end = r.event_end();
    }

    static void on_processing_instruction(void* p, const XML_Char* target, const XML_Char* data) {
        XmlReader& r = self(p);
        // As with comments, its bytes are already within the doctype's raw text.
        if (r.in_doctype) return;
        r.begin_node();
        const std::string_view t = target, d = data;
        if (r.pool_full(t.size() + d.size())) return r.fail();
        const auto n = r.doc.add_node(XmlNodeKind::processing_instruction, r.open.back());
        r.doc.nodes_[n].name = r.doc.store(t);
        r.doc.nodes_[n].value = r.doc.store(d);
        if (r.open.size() == 1) r.top_level_end = r.event_end();
    }

    static void on_cdata_start(void* p) {
        XmlReader& r = self(p);
        r.begin_node();
        r.cdata_node = r.doc.add_node(XmlNodeKind::cdata, r.open.back());
        // Only the offset is known yet; on_cdata_end() fills in the size once the characters have
        // been appended.
        r.doc.nodes_[r.cdata_node].value = {static_cast<std::uint32_t>(r.doc.pool_.size()), 0};
    }

    static void on_cdata_end(void* p) {
        XmlReader& r = self(p);
        auto& value = r.doc.nodes_[r.cdata_node].value;
        // With offset 200 and a pool that has grown to 230 bytes, the section holds 30.
        value.size = static_cast<std::uint32_t>(r.doc.pool_.size() - value.offset);
        r.cdata_node = none;
    }

    static void on_doctype_start(void* p, const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid,
                                 int has_internal_subset) {
        XmlReader& r = self(p);
        // Until on_doctype_end(), comments and processing instructions make no nodes of their own.
        r.in_doctype = true;
        r.doctype_name = name ? name : "";
        r.doctype_system = sysid ? sysid : "";
        r.doctype_public = pubid ? pubid : "";
        r.doctype_has_subset = has_internal_subset != 0;
    }

    static void on_doctype_end(void* p) {
        XmlReader& r = self(p);
        r.in_doctype = false;
        const std::size_t end = r.event_end();
        std::string text;
        // Starting after the last top-level event keeps the search from matching the same
        // characters inside an earlier comment.
        const std::size_t start = r.input_is_utf8 ? r.input.find("<!DOCTYPE", r.top_level_end) : std::string_view::npos;
        if (start != std::string_view::npos && start < end && end <= r.input.size()) {
            text.assign(r.input.substr(start, end - start));
        } else {
            // Not UTF-8 input: keep what expat reports, without an internal subset.
            text = "<!DOCTYPE " + r.doctype_name;
            // A public identifier is written together with the system one; a system identifier
            // alone needs its own keyword.
            if (!r.doctype_public.empty()) {
                text += " PUBLIC \"" + r.doctype_public + "\" \"" + r.doctype_system + '"';
            } else if (!r.doctype_system.empty()) {
                text += " SYSTEM \"" + r.doctype_system + '"';
            }
            text += '>';
        }
        if (r.pool_full(text.size())) return r.fail();
        // No flush is needed: expat doesn't report white space outside the root as character data,
        // so no text is pending here.
        const auto n = r.doc.add_node(XmlNodeKind::doctype, XmlDocument::document_node);
        r.doc.nodes_[n].value = r.doc.store(text);
        r.top_level_end = end;
    }

    static void on_entity_declaration(void* p, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char* system_id, const XML_Char*, const XML_Char* notation) {
        // An external or unparsed entity would need something outside the text.
        if (system_id || notation) self(p).fail();
    }

    static void on_skipped_entity(void* p, const XML_Char*, int) {
        // A reference whose declaration was not read: its content would be lost silently.
        self(p).fail();
    }
};

std::optional<XmlDocument> XmlDocument::read(std::string_view text) {
    // XML_Parse takes the length as an int; this bound keeps the cast below well within range.
    if (text.size() > static_cast<std::size_t>(INT_MAX) / 2) return std::nullopt;
    XmlDocument doc;
    doc.pool_.reserve(text.size());
    // First guesses that spare regrowth, not limits: 4800 bytes of text reserve room for 116 nodes
    // and 91 attributes.
    doc.nodes_.reserve(text.size() / 48 + 16);
    doc.attributes_.reserve(text.size() / 64 + 16);
    // Has to be the first node, so that it gets index 0, which document_node and the bottom of the
    // reader's stack stand for.
    doc.nodes_.emplace_back().kind = XmlNodeKind::document;

    // No encoding is forced, so the byte-order mark and the declaration decide. Without expat's
    // namespace processing, names arrive with their prefixes and namespace declarations arrive as
    // plain attributes.
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return std::nullopt;
    XmlReader reader(doc, parser, text);
    XML_SetUserData(parser, &reader);
    XML_SetXmlDeclHandler(parser, &XmlReader::on_declaration);
    XML_SetElementHandler(parser, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser, &XmlReader::on_characters);
    XML_SetCommentHandler(parser, &XmlReader::on_comment);
    XML_SetProcessingInstructionHandler(parser, &XmlReader::on_processing_instruction);
    XML_SetCdataSectionHandler(parser, &XmlReader::on_cdata_start, &XmlReader::on_cdata_end);
    XML_SetDoctypeDeclHandler(parser, &XmlReader::on_doctype_start, &XmlReader::on_doctype_end);
    XML_SetEntityDeclHandler(parser, &XmlReader::on_entity_declaration);
    XML_SetSkippedEntityHandler(parser, &XmlReader::on_skipped_entity);
    // An external subset named by the doctype is thus not read; a reference left undeclared
    // because of that can reach on_skipped_entity().
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // The whole text goes in as one final piece, so expat's byte positions are offsets into text
    // and an element still open at the end is an error.
    const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    XML_ParserFree(parser);
    // expat itself accepts a text without a declaration, so that rule is enforced here.
    if (status != XML_STATUS_OK || reader.failed || !reader.saw_declaration) return std::nullopt;
    // expat's name rules for single-byte encodings allow letters (U+00AA,
    // U+00B5, U+00BA) that its UTF-8 rules refuse: a tree read from such a
    // text is kept only when its UTF-8 form reads back.
    if (!reader.input_is_utf8) {
        const auto written = doc.write();
        // The written form declares UTF-8, so the nested read doesn't come back to this branch.
        // When write() gives nothing there is no text to try, and the tree is kept.
        if (written && !read(*written)) return std::nullopt;
    }
    // Spans are offsets into the pool, so they stay valid when the document is moved out.
    return doc;
}

}  // namespace kvm
