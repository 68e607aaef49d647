#include "main/page_templates.h"

#include <kainjow/mustache.hpp>

namespace kvm {

struct PageTemplates::Impl {
    // The engine's render is not a const member, but it writes into the
    // template only for partials and lambdas (their errors): a template
    // without partial tags, rendered with texts only, is only read, and so
    // is rendered by any number of threads at once without a lock.
    mutable std::map<std::string, kainjow::mustache::mustache> templates;
};

PageTemplates::PageTemplates() : impl_(std::make_unique<Impl>()) {}
PageTemplates::~PageTemplates() = default;

bool PageTemplates::add(const std::string& name, const std::string& text, std::string& error) {
    // No partials (and no change of delimiters, which could hide one): see Impl.
    if (text.find("{{>") != std::string::npos || text.find("{{=") != std::string::npos) {
        error = "partials and delimiter changes are not supported";
        return false;
    }
    kainjow::mustache::mustache tmpl{text};
    if (!tmpl.is_valid()) {
        error = tmpl.error_message();
        return false;
    }
    tmpl.set_custom_escape([](const std::string& s) { return s; });
    impl_->templates.insert_or_assign(name, std::move(tmpl));
    return true;
}

std::optional<std::string> PageTemplates::render(const std::string& name,
                                                 const std::map<std::string, std::string>& context,
                                                 std::string& error) const {
    auto it = impl_->templates.find(name);
    if (it == impl_->templates.end()) {
        error = "Template \"" + name + "\" not found";
        return std::nullopt;
    }
    kainjow::mustache::data data{kainjow::mustache::data::type::object};
    for (const auto& [key, value] : context) data.set(key, value);
    std::string out;
    it->second.render(data, [&out](const std::string& piece) { out += piece; });
    if (!it->second.is_valid()) {
        error = it->second.error_message();
        return std::nullopt;
    }
    return out;
}

}  // namespace kvm
