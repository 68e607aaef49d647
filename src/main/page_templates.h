#pragma once
// The page template set: built once, then read-only and rendered by every
// worker's threads at once.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvm {

/// Named templates rendered by plain variable substitution, with HTML
/// escaping switched off: every substituted text is written as given.
class PageTemplates {
public:
    /// Name of the engine, used in the tag of its error lines.
    static constexpr std::string_view engine_name = "mustache";

    /// Parses `text` now and keeps it as `name`; false and `error` set when
    /// the engine rejects it or it holds a partial tag ("{{>") or a change of
    /// delimiters ("{{="), which rendering from several threads can't take.
    bool add(const std::string& name, const std::string& text, std::string& error);

    /// Renders `name` with the variables of `context`; nullopt and `error`
    /// set when the template is unknown or rendering fails. Safe to call
    /// from any number of threads at once.
    std::optional<std::string> render(const std::string& name, const std::map<std::string, std::string>& context,
                                      std::string& error) const;

    PageTemplates();
    ~PageTemplates();
    PageTemplates(const PageTemplates&) = delete;
    PageTemplates& operator=(const PageTemplates&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvm
