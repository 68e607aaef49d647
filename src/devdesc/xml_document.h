#pragma once
// The generator's own XML document tree: read with expat, written by the
// project's writer, with one fixed set of reading and writing rules shared by
// every device description document the service writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

enum class XmlNodeKind : std::uint8_t {
    document,  ///< the top of the tree; its children are the top-level nodes
    element,
    text,  ///< trimmed character data, never white space only (may be empty, see read)
    comment,
    cdata,
    processing_instruction,  ///< name() is the target, value() the data
    doctype,                 ///< value() is the whole declaration as read, internal subset included
};

/// A document tree that owns all its nodes and texts. Nodes are named by
/// `XmlDocument::Node` handles that stay valid for the life of the document
/// (nodes are never freed, only unlinked).
class XmlDocument {
public:
    using Node = std::uint32_t;

    /// Reads `text` with these rules:
    /// - it must begin with an XML declaration (a UTF-8 byte-order mark before it
    ///   is dropped); the declaration's encoding governs the decoding, and a
    ///   text in another encoding than UTF-8 whose names the UTF-8 rules refuse
    ///   (expat's single-byte name tables are wider) fails;
    /// - malformed markup, a second declaration or a stray closing tag fail;
    /// - character data is trimmed of white space and dropped when nothing is left,
    ///   except that an element written as `<a></a>` gets one empty text child so
    ///   that it is written as a pair again, while `<a/>` stays without children;
    /// - comments, CDATA sections, processing instructions and the doctype stay
    ///   in place; element names keep their prefixes and namespace declarations
    ///   stay attributes of their elements; references in values are resolved;
    /// - nothing outside the text is ever loaded: a document that declares an
    ///   external or unparsed entity, or refers to an entity it does not declare,
    ///   is refused, and entity expansion is bounded by expat's amplification limit.
    /// Yields nothing when the text cannot be read.
    static std::optional<XmlDocument> read(std::string_view text);

    /// Writes the tree: a declaration `<?xml version="V" encoding="UTF-8"?>` with
    /// the version read (plus `standalone="yes"` only when it was read so), then
    /// the top-level nodes. Every tag, comment, processing instruction and doctype
    /// starts a new line indented by two blanks per level, unless it directly
    /// follows text or CDATA; elements without children are self-closing ("<a/>");
    /// text and attribute values are escaped; no line feed after the last node.
    /// Yields nothing when a text or attribute holds a character that XML 1.0
    /// cannot carry (a control character, say), since the result would not read back.
    std::optional<std::string> write() const;

    /// The same, appending to `out` (which keeps its capacity for reuse).
    bool write(std::string& out) const;

    /// The document node (parent of the top-level nodes).
    static constexpr Node document_node = 0;

    /// The first element at the top level, if any.
    std::optional<Node> root() const;

    /// The first direct child element of `parent` whose local name (the name
    /// without its prefix) is `local_name`, if any.
    std::optional<Node> first_child_element(Node parent, std::string_view local_name) const;

    /// Removes every child of `element` and gives it one text node `text`;
    /// its name, attributes and place in the tree stay.
    void replace_content(Node element, std::string_view text);

    /// Unlinks `node` from its parent.
    void remove(Node node);

    XmlNodeKind kind(Node node) const { return nodes_[node].kind; }
    /// Element name with prefix, or processing instruction target; empty otherwise.
    std::string_view name(Node node) const { return view(nodes_[node].name); }
    /// Text, comment, CDATA, processing instruction data or doctype text.
    std::string_view value(Node node) const { return view(nodes_[node].value); }
    /// Name without prefix.
    static std::string_view local_name(std::string_view name);

    std::optional<Node> first_child(Node node) const { return opt(nodes_[node].first_child); }
    std::optional<Node> next_sibling(Node node) const { return opt(nodes_[node].next_sibling); }
    std::optional<Node> parent(Node node) const { return opt(nodes_[node].parent); }
    /// All direct children in order.
    std::vector<Node> children(Node node) const;

    /// Attributes of an element in document order, namespace declarations included.
    std::vector<std::pair<std::string_view, std::string_view>> attributes(Node element) const;
    /// The value of the attribute `qualified_name` (prefix included), if present.
    std::optional<std::string_view> attribute(Node element, std::string_view qualified_name) const;

    /// The concatenated text and CDATA children of an element.
    std::string text(Node element) const;

    /// The `version` of the declaration read.
    std::string_view version() const { return view(version_); }
    /// Whether the declaration read said `standalone="yes"`.
    bool standalone() const { return standalone_; }

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Attribute {
        Span name;
        Span value;
    };
    struct NodeData {
        XmlNodeKind kind;
        Span name;
        Span value;
        std::uint32_t first_attribute = 0;
        std::uint32_t attribute_count = 0;
        std::uint32_t parent = none;
        std::uint32_t first_child = none;
        std::uint32_t last_child = none;
        std::uint32_t next_sibling = none;
        std::uint32_t previous_sibling = none;
    };
    friend struct XmlReader;
    friend struct XmlWriter;

    std::string_view view(Span s) const { return {pool_.data() + s.offset, s.size}; }
    static std::optional<Node> opt(std::uint32_t n) { return n == none ? std::nullopt : std::optional<Node>(n); }
    Span store(std::string_view s);
    Node add_node(XmlNodeKind kind, Node parent);

    std::string pool_;  ///< every name and text of the tree, addressed by Span
    std::vector<NodeData> nodes_;
    std::vector<Attribute> attributes_;
    Span version_;
    bool standalone_ = false;
};

}  // namespace kvm
