#include "base/log.h"
#include "main/handlers.h"
#include "main/page_script_text.h"
#include "main/page_templates.h"
#include "main/shared_work.h"

namespace kvm {
namespace {

// Renders the page with the device's state as one reading found it.
Answer render_page(const PageTemplates* templates, const DeviceReading& state, std::string name) {
    std::map<std::string, std::string> context;
    context["name"] = script_string_text(name);
    context["info"] = script_string_text(json_text(state.identity));
    context["gpiochips"] = script_string_text(json_text(state.gpio));
    context["nets"] = script_string_text(json_text(state.nets));

    std::string error = "no page template set";
    std::optional<std::string> page;
    if (templates) page = templates->render("index", context, error);
    if (!page) {
        std::string line = "[";
        line.append(PageTemplates::engine_name).append(" Error] ").append(error);
        log_err(line);
        std::string body = "Template error: ";
        body.append(error);
        return {http::status::internal_server_error, std::string(text_plain), std::move(body), /*no_store=*/true};
    }
    // Every request reads the host afresh; a page kept by a cache would
    // show a state that may be gone.
    return {http::status::ok, std::string(text_html), std::move(*page), /*no_store=*/true, /*compressible=*/true};
}

// The page from a reading of the host that begins after this request came;
// requests that come meanwhile share it.
void serve_page(const AppData& data, std::shared_ptr<Reply> reply, const char* name) {
    auto work = data.get<SharedWork>();
    if (!work) return;  // dropped: the connection closes unanswered
    work->page_data.join({[templates = data.get<PageTemplates>(), reply, name](const DeviceReading& state) {
                              reply->send(render_page(templates.get(), state, name));
                          },
                          [reply] { return reply->wanted(); }});
}

}  // namespace

void index(const Request&, const AppData& data, std::shared_ptr<Reply> reply) {
    serve_page(data, std::move(reply), "user");
}
void admin(const Request&, const AppData& data, std::shared_ptr<Reply> reply) {
    serve_page(data, std::move(reply), "admin");
}

void api_device(const Request&, const AppData& data, std::shared_ptr<Reply> reply) {
    auto work = data.get<SharedWork>();
    if (!work) return;  // dropped: the connection closes unanswered
    work->page_data.join({[reply](const DeviceReading& state) {
                              reply->send({http::status::ok, std::string(application_json), device_json(state),
                                           /*no_store=*/true, /*compressible=*/true});
                          },
                          [reply] { return reply->wanted(); }});
}

}  // namespace kvm
