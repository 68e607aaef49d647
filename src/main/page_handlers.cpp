#include "comm/device_profile.h"
#include "comm/gpio_chips.h"
#include "comm/log.h"
#include "comm/net_info.h"
#include "comm/parallel_tasks.h"
#include "main/handlers.h"
#include "main/page_script_text.h"
#include "main/page_templates.h"

#include <boost/json.hpp>

namespace kvm {
namespace {

// Collects the device's current state and renders the page with it.
Answer render_page(const AppData& data, std::string name) {
    auto templates = data.get<PageTemplates>();
    // The package listing goes on beside the sysfs reading and the network
    // inventory, so the page waits for the slower of the two.
    DeviceProfile profile;
    std::string gpiochips;
    std::string nets;
    run_parallel(2, 2, [&](std::size_t part) {
        if (part == 0) {
            profile = get_device_profile();
        } else {
            gpiochips = get_gpiochips();
            nets = get_net_info();
        }
    });
    std::map<std::string, std::string> context;
    context["name"] = script_string_text(name);
    context["info"] = script_string_text(boost::json::serialize(profile));
    context["gpiochips"] = script_string_text(gpiochips);
    context["nets"] = script_string_text(nets);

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

}  // namespace kvm
