// The tree itself: its nodes, their navigation and editing. Reading is in
// xml_reader.cpp, writing in xml_writer.cpp.
#include "devdesc/xml_document.h"

namespace kvm {

// Gives an offset and a size rather than a view, since a later append may move the pool's buffer.
// Storing "Name" in a pool of 10 bytes gives {10, 4}.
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
    // Looked up only after emplace_back, which may move every node; a reference taken before it
    // would dangle.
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

// Cuts after the last colon: "x:Device" gives "Device", and a name without a colon comes back
// whole.
std::string_view XmlDocument::local_name(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<XmlDocument::Node> XmlDocument::root() const {
    // Comments, processing instructions and a doctype may stand before the element, so other kinds
    // are passed over.
    for (auto n = nodes_[document_node].first_child; n != none; n = nodes_[n].next_sibling) {
        if (nodes_[n].kind == XmlNodeKind::element) return n;
    }
    return std::nullopt;
}

std::optional<XmlDocument::Node> XmlDocument::first_child_element(Node parent, std::string_view wanted) const {
    for (auto n = nodes_[parent].first_child; n != none; n = nodes_[n].next_sibling) {
        if (nodes_[n].kind == XmlNodeKind::element && local_name(view(nodes_[n].name)) == wanted) {
            return n;
        }
    }
    return std::nullopt;
}

// Detached children keep their content and sibling links, so old handles can still be read.
// Clearing their parent makes a later remove() of one do nothing; otherwise it would overwrite the
// child links set here. An empty text still adds a text node, so the element isn't left childless.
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

// Closes the gap in the sibling chain, or moves the parent's first or last link when the node
// stood at an end. Its own children stay linked below it. The document node and nodes already
// unlinked have no parent and are left alone.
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

// The views point into the pool, so an edit that stores text, such as replace_content(), may
// invalidate them.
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

// Takes direct children only, with no separator: "a", a child element and "c" give "ac", without
// the text inside that child.
std::string XmlDocument::text(Node element) const {
    std::string out;
    for (auto n = nodes_[element].first_child; n != none; n = nodes_[n].next_sibling) {
        if (nodes_[n].kind == XmlNodeKind::text || nodes_[n].kind == XmlNodeKind::cdata) {
            out.append(view(nodes_[n].value));
        }
    }
    return out;
}

}  // namespace kvm
