#include "comm/log.h"
#include "main/device_reading.h"
#include "main/handlers.h"
#include "main/page_script_text.h"
#include "main/page_templates.h"

#include <map>
#include <optional>

namespace kvm {
namespace {

// Collects the device's current state and renders the page with it.
Answer render_page(const AppData& data, std::string name) {
    auto templates = data.get<PageTemplates>();
    const DeviceReading reading = read_device();
    std::map<std::string, std::string> context;
    context["name"] = script_string_text(name);
    context["info"] = script_string_text(reading.info);
    context["gpiochips"] = script_string_text(reading.gpiochips);
    context["nets"] = script_string_text(reading.nets);

    std::string error = "no page template set";
    std::optional<std::string> page;
    if (templates) page = templates->render("index", context, error);
    if (!page) {
        std::string line = "[";
        line.append(PageTemplates::engine_name).append(" Error] ").append(error);
        log_err(line);
        std::string body = "Template error: ";
        body.append(error);
        return {http::status::internal_server_error, std::string(text_plain), std::move(body)};
    }
    return {http::status::ok, std::string(text_html), std::move(*page)};
}

}  // namespace

Answer index(const Request&, const AppData& data) { return render_page(data, "user"); }
Answer admin(const Request&, const AppData& data) { return render_page(data, "admin"); }

Answer api_device(const Request&, const AppData&) {
    return {http::status::ok, std::string(application_json), device_json(read_device())};
}

}  // namespace kvm
