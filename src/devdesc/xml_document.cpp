#include "devdesc/xml_document.h"

#include <expat.h>

#include <array>
#include <climits>
#include <cstring>

namespace kvm {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tree

XmlDocument::Span XmlDocument::store(std::string_view s) {
    Span span{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(s.size())};
    pool_.append(s);
    return span;
}

XmlDocument::Node XmlDocument::add_node(XmlNodeKind kind, Node parent) {
    const auto id = static_cast<Node>(nodes_.size());
    NodeData& n = nodes_.emplace_back();
    n.kind = kind;
    n.parent = parent;
    NodeData& p = nodes_[parent];
    if (p.last_child == none) {
        p.first_child = id;
    } else {
        nodes_[p.last_child].next_sibling = id;
        n.previous_sibling = p.last_child;
    }
    p.last_child = id;
    return id;
}

std::string_view XmlDocument::local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<XmlDocument::Node> XmlDocument::root() const {
    for (auto n = nodes_[document_node].first_child; n != none; n = nodes_[n].next_sibling) {
        if (nodes_[n].kind == XmlNodeKind::element) return n;
    }
    return std::nullopt;
}

std::optional<XmlDocument::Node> XmlDocument::first_child_element(Node parent,
                                                                  std::string_view wanted) const {
    for (auto n = nodes_[parent].first_child; n != none; n = nodes_[n].next_sibling) {
        if (nodes_[n].kind == XmlNodeKind::element && local_name(view(nodes_[n].name)) == wanted) {
            return n;
        }
    }
    return std::nullopt;
}

void XmlDocument::replace_content(Node element, std::string_view text) {
    for (auto n = nodes_[element].first_child; n != none; n = nodes_[n].next_sibling) {
        nodes_[n].parent = none;
    }
    nodes_[element].first_child = none;
    nodes_[element].last_child = none;
    const Span value = store(text);
    const Node t = add_node(XmlNodeKind::text, element);
    nodes_[t].value = value;
}

void XmlDocument::remove(Node node) {
    NodeData& n = nodes_[node];
    if (n.parent == none) return;
    NodeData& p = nodes_[n.parent];
    if (n.previous_sibling != none) nodes_[n.previous_sibling].next_sibling = n.next_sibling;
    else p.first_child = n.next_sibling;
    if (n.next_sibling != none) nodes_[n.next_sibling].previous_sibling = n.previous_sibling;
    else p.last_child = n.previous_sibling;
    n.parent = n.next_sibling = n.previous_sibling = none;
}

std::vector<XmlDocument::Node> XmlDocument::children(Node node) const {
    std::vector<Node> out;
    for (auto n = nodes_[node].first_child; n != none; n = nodes_[n].next_sibling) out.push_back(n);
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> XmlDocument::attributes(Node element) const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    const NodeData& n = nodes_[element];
    for (std::uint32_t i = 0; i < n.attribute_count; ++i) {
        const Attribute& a = attributes_[n.first_attribute + i];
        out.emplace_back(view(a.name), view(a.value));
    }
    return out;
}

std::optional<std::string_view> XmlDocument::attribute(Node element, std::string_view qualified_name) const {
    const NodeData& n = nodes_[element];
    for (std::uint32_t i = 0; i < n.attribute_count; ++i) {
        const Attribute& a = attributes_[n.first_attribute + i];
        if (view(a.name) == qualified_name) return view(a.value);
    }
    return std::nullopt;
}

std::string XmlDocument::text(Node element) const {
    std::string out;
    for (auto n = nodes_[element].first_child; n != none; n = nodes_[n].next_sibling) {
        if (nodes_[n].kind == XmlNodeKind::text || nodes_[n].kind == XmlNodeKind::cdata) {
            out.append(view(nodes_[n].value));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reading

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
    std::uint32_t text_start = none;  ///< pool offset of pending character data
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

    void fail() {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }

    std::size_t event_end() const {
        return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)) +
               static_cast<std::size_t>(XML_GetCurrentByteCount(parser));
    }

    bool pool_full(std::size_t extra) const {
        return doc.pool_.size() + extra >= static_cast<std::size_t>(UINT32_MAX);
    }

    /// Turns pending character data into a trimmed text node, or drops it.
    void flush_text() {
        if (text_start == none) return;
        std::string& pool = doc.pool_;
        std::size_t begin = text_start, end = pool.size();
        while (begin < end && is_xml_space(pool[begin])) ++begin;
        while (end > begin && is_xml_space(pool[end - 1])) --end;
        if (begin == end) {
            pool.resize(text_start);
        } else {
            const auto n = doc.add_node(XmlNodeKind::text, open.back());
            doc.nodes_[n].value = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin)};
            pool.resize(end);
        }
        text_start = none;
    }

    /// Common start of every event that makes a node inside the current element.
    void begin_node() {
        flush_text();
        had_content.back() = 1;
    }

    static XmlReader& self(void* p) { return *static_cast<XmlReader*>(p); }

    static void on_declaration(void* p, const XML_Char* version, const XML_Char* encoding, int standalone) {
        XmlReader& r = self(p);
        r.saw_declaration = true;
        r.doc.version_ = r.doc.store(version ? version : "1.0");
        r.doc.standalone_ = standalone == 1;
        if (encoding) {
            const std::string_view e = encoding;
            r.input_is_utf8 = equals_ignoring_case(e, "utf-8") || equals_ignoring_case(e, "us-ascii") ||
                              equals_ignoring_case(e, "ascii");
        }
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
        const int specified = XML_GetSpecifiedAttributeCount(r.parser);
        if (specified > 0) {
            auto& list = r.doc.attributes_;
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
        if (r.open.size() == 1) r.top_level_end = r.event_end();
    }

    static void on_characters(void* p, const XML_Char* s, int len) {
        XmlReader& r = self(p);
        if (r.pool_full(static_cast<std::size_t>(len))) return r.fail();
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
        r.doc.nodes_[r.cdata_node].value = {static_cast<std::uint32_t>(r.doc.pool_.size()), 0};
    }

    static void on_cdata_end(void* p) {
        XmlReader& r = self(p);
        auto& value = r.doc.nodes_[r.cdata_node].value;
        value.size = static_cast<std::uint32_t>(r.doc.pool_.size() - value.offset);
        r.cdata_node = none;
    }

    static void on_doctype_start(void* p, const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid,
                                 int has_internal_subset) {
        XmlReader& r = self(p);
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
        const std::size_t start = r.input_is_utf8 ? r.input.find("<!DOCTYPE", r.top_level_end) : std::string_view::npos;
        if (start != std::string_view::npos && start < end && end <= r.input.size()) {
            text.assign(r.input.substr(start, end - start));
        } else {
            // Not UTF-8 input: keep what expat reports, without an internal subset.
            text = "<!DOCTYPE " + r.doctype_name;
            if (!r.doctype_public.empty()) {
                text += " PUBLIC \"" + r.doctype_public + "\" \"" + r.doctype_system + '"';
            } else if (!r.doctype_system.empty()) {
                text += " SYSTEM \"" + r.doctype_system + '"';
            }
            text += '>';
        }
        if (r.pool_full(text.size())) return r.fail();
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
    if (text.size() > static_cast<std::size_t>(INT_MAX) / 2) return std::nullopt;
    XmlDocument doc;
    doc.pool_.reserve(text.size());
    doc.nodes_.reserve(text.size() / 48 + 16);
    doc.attributes_.reserve(text.size() / 64 + 16);
    doc.nodes_.emplace_back().kind = XmlNodeKind::document;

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
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    const XML_Status status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || reader.failed || !reader.saw_declaration) return std::nullopt;
    // expat's name rules for single-byte encodings allow letters (U+00AA,
    // U+00B5, U+00BA) that its UTF-8 rules refuse: a tree read from such a
    // text is kept only when its UTF-8 form reads back.
    if (!reader.input_is_utf8) {
        const auto written = doc.write();
        if (written && !read(*written)) return std::nullopt;
    }
    return doc;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

/// Byte classes for escaping: 0 copy, 1 escape in any value, 2 escape in
/// attribute values only, 3 not allowed in XML 1.0, 4 start of a multi-byte
/// UTF-8 sequence (checked on its own).
constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> c{};
    for (int i = 0; i < 0x20; ++i) c[static_cast<std::size_t>(i)] = 3;
    c['\t'] = 2;
    c['\n'] = 2;
    c['\r'] = 1;  // a literal CR would read back as LF
    c['&'] = 1;
    c['<'] = 1;
    c['>'] = 1;
    c['"'] = 2;
    for (int i = 0x80; i < 0x100; ++i) c[static_cast<std::size_t>(i)] = 4;
    return c;
}
constexpr auto byte_class = make_classes();

/// Length of the valid UTF-8 sequence of an XML character at `s`, or 0.
std::size_t xml_utf8_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        const unsigned cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return 0;
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned cp = ((c & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu);
        if (cp < 0x10000 || cp > 0x10ffff) return 0;
        return 4;
    }
    return 0;
}

/// Appends `s` escaped; false when it holds something XML cannot carry.
bool append_escaped(std::string& out, std::string_view s, bool attribute) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t cls = byte_class[static_cast<unsigned char>(s[i])];
        if (cls == 0 || (cls == 2 && !attribute)) {
            ++i;
            continue;
        }
        if (cls == 4) {
            const std::size_t len = xml_utf8_length(s.substr(i));
            if (len == 0) return false;
            i += len;
            continue;
        }
        if (cls == 3) return false;
        out.append(s.data() + run, i - run);
        switch (s[i]) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\r': out.append("&#13;"); break;
            case '\n': out.append("&#10;"); break;
            case '\t': out.append("&#9;"); break;
            default: break;
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    return true;
}

}  // namespace

struct XmlWriter {
    static constexpr std::uint32_t none = XmlDocument::none;

    static void new_line(std::string& out, std::size_t depth) {
        out.push_back('\n');
        out.append(2 * depth, ' ');
    }

    static bool write(const XmlDocument& doc, std::string& out) {
        const auto& nodes = doc.nodes_;
        out.reserve(out.size() + doc.pool_.size() + doc.nodes_.size() * 12 + 64);
        out.append("<?xml version=\"");
        if (!append_escaped(out, doc.view(doc.version_), true)) return false;
        out.append(doc.standalone_ ? "\" encoding=\"UTF-8\" standalone=\"yes\"?>" : "\" encoding=\"UTF-8\"?>");

        std::uint32_t node = nodes[XmlDocument::document_node].first_child;
        std::size_t depth = 0;
        bool after_inline = false;  // the last thing written was text or CDATA
        while (node != none) {
            const auto& n = nodes[node];
            // Markup (elements, comments, declarations) starts on a line of its
            // own unless it follows text or CDATA, whose blanks would change.
            const bool is_inline = n.kind == XmlNodeKind::text || n.kind == XmlNodeKind::cdata;
            if (!is_inline && n.kind != XmlNodeKind::document && !after_inline) new_line(out, depth);
            after_inline = is_inline;
            switch (n.kind) {
                case XmlNodeKind::element: {
                    out.push_back('<');
                    out.append(doc.view(n.name));
                    for (std::uint32_t i = 0; i < n.attribute_count; ++i) {
                        const auto& a = doc.attributes_[n.first_attribute + i];
                        out.push_back(' ');
                        out.append(doc.view(a.name));
                        out.append("=\"");
                        if (!append_escaped(out, doc.view(a.value), true)) return false;
                        out.push_back('"');
                    }
                    if (n.first_child != none) {
                        out.push_back('>');
                        node = n.first_child;
                        ++depth;
                        continue;
                    }
                    out.append("/>");
                    break;
                }
                case XmlNodeKind::text:
                    if (!append_escaped(out, doc.view(n.value), false)) return false;
                    break;
                case XmlNodeKind::cdata:
                    out.append("<![CDATA[");
                    out.append(doc.view(n.value));
                    out.append("]]>");
                    break;
                case XmlNodeKind::comment:
                    out.append("<!--");
                    out.append(doc.view(n.value));
                    out.append("-->");
                    break;
                case XmlNodeKind::processing_instruction:
                    out.append("<?");
                    out.append(doc.view(n.name));
                    if (n.value.size != 0) {
                        out.push_back(' ');
                        out.append(doc.view(n.value));
                    }
                    out.append("?>");
                    break;
                case XmlNodeKind::doctype:
                    out.append(doc.view(n.value));
                    break;
                case XmlNodeKind::document:
                    break;
            }
            // Climb out of every element whose last child this was.
            while (node != none && nodes[node].next_sibling == none) {
                node = nodes[node].parent;
                if (node == XmlDocument::document_node || node == none) return true;
                --depth;
                if (!after_inline) new_line(out, depth);
                out.append("</");
                out.append(doc.view(nodes[node].name));
                out.push_back('>');
                after_inline = false;
            }
            if (node != none) node = nodes[node].next_sibling;
        }
        return true;
    }
};

bool XmlDocument::write(std::string& out) const { return XmlWriter::write(*this, out); }

std::optional<std::string> XmlDocument::write() const {
    std::string out;
    if (!write(out)) return std::nullopt;
    return out;
}

}  // namespace kvm
