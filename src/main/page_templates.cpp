#include "main/page_templates.h"

#include <kainjow/mustache.hpp>

#include <mutex>

namespace kvm {

struct PageTemplates::Impl {
    // The engine's render is not const (it keeps its error state in the
    // template), and the page handlers of one worker run on several threads:
    // one render at a time. A render is short beside the host programs a
    // page waits for.
    mutable std::mutex render_mutex;
    mutable std::map<std::string, kainjow::mustache::mustache> templates;
};

PageTemplates::PageTemplates() : impl_(std::make_unique<Impl>()) {}
PageTemplates::~PageTemplates() = default;

bool PageTemplates::add(const std::string& name, const std::string& text, std::string& error) {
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
    std::lock_guard lock(impl_->render_mutex);
    std::string out = it->second.render(data);
    if (!it->second.is_valid()) {
        error = it->second.error_message();
        return std::nullopt;
    }
    return out;
}

}  // namespace kvm
