// XmlDocument::write: the tree as UTF-8 text, escaped where needed.
#include "devdesc/xml_document.h"

#include <array>

namespace kvm {

namespace {

/// Byte classes for escaping: 0 copy, 1 escape in any value, 2 escape in
/// attribute values only, 3 not allowed in XML 1.0, 4 start of a multi-byte
/// UTF-8 sequence (checked on its own).
constexpr std::array<std::uint8_t, 256> make_classes() {
    // Zero-initialised, so a byte given no class below is copied as it stands, 0x7f included.
    std::array<std::uint8_t, 256> c{};
    // This must come before the lines for tab, LF and CR, which overwrite three of these entries
    // with a class that lets them through.
    for (int i = 0; i < 0x20; ++i) c[static_cast<std::size_t>(i)] = 3;
    // In an attribute a parser turns a literal tab or LF into a blank, so there they go out as
    // character references; in text they stay as they are.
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
    // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
    // negative numbers.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
    // Reads the first byte unchecked, so `s` must not be empty; append_escaped calls this only
    // with i < s.size().
    const unsigned char c = b(0);
    // 0xc0 and 0xc1 could only begin overlong forms. They and stray continuation bytes (0x80 to
    // 0xbf) match no branch and end at the final return 0.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2)) return 0;
        const unsigned cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
        // Refuses overlong forms (e0 80 80 gives 0), surrogates (ed a0 80 gives 0xd800) and the
        // two noncharacters that XML excludes.
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return 0;
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned cp = ((c & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) | (b(3) & 0x3fu);
        // The lead byte alone doesn't bound the value: f4 90 80 80 passes the range test above but
        // gives 0x110000.
        if (cp < 0x10000 || cp > 0x10ffff) return 0;
        return 4;
    }
    return 0;
}

/// Appends `s` escaped; false when it holds something XML cannot carry.
bool append_escaped(std::string& out, std::string_view s, bool attribute) {
    // Start of the bytes accepted but not yet copied; they are appended in one go when an escape
    // or the end is reached. For "a<b", "a" and "&lt;" are written at i = 1, run becomes 2, and
    // the last append adds "b".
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

// Walks the node tree by its index links (first_child, next_sibling, parent), with neither
// recursion nor a stack, so deep nesting costs no call depth.
struct XmlWriter {
    static constexpr std::uint32_t none = XmlDocument::none;

    static void new_line(std::string& out, std::size_t depth) {
        out.push_back('\n');
        out.append(2 * depth, ' ');
    }

    // Appends to whatever `out` already holds. On false, the text written up to the refused value
    // stays in it.
    static bool write(const XmlDocument& doc, std::string& out) {
        const auto& nodes = doc.nodes_;
        // An estimate only, to spare reallocations: 10 nodes and a 500-byte pool reserve 684 bytes
        // more. Escapes and indentation may exceed it, and the string then grows as usual.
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
            // Set before the switch, so that the first child after a `continue` and the climb
            // below both see what this node was.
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
                        // The end tag has to wait for the children, so this goes straight to the
                        // first one and skips the climb; the climb writes the tag later.
                        node = n.first_child;
                        ++depth;
                        continue;
                    }
                    // A childless element is complete here. The climb writes end tags only for
                    // parents it reaches, so none is written twice.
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
                case XmlNodeKind::doctype: out.append(doc.view(n.value)); break;
                case XmlNodeKind::document: break;
            }
            // Climb out of every element whose last child this was.
            while (node != none && nodes[node].next_sibling == none) {
                node = nodes[node].parent;
                if (node == XmlDocument::document_node || node == none) return true;
                --depth;
                // An element ending in text gets its end tag right behind it, as in <a>x</a>, so
                // no blanks are added to the text.
                if (!after_inline) new_line(out, depth);
                out.append("</");
                out.append(doc.view(nodes[node].name));
                out.push_back('>');
                after_inline = false;
            }
            if (node != none) node = nodes[node].next_sibling;
        }
        // Reached only when the document node has no children: the result is then the XML
        // declaration alone.
        return true;
    }
};

bool XmlDocument::write(std::string& out) const { return XmlWriter::write(*this, out); }

std::optional<std::string> XmlDocument::write() const {
    std::string out;
    // The partial text of a failed write is dropped with the local string, unlike in the overload
    // above.
    if (!write(out)) return std::nullopt;
    return out;
}

}  // namespace kvm
