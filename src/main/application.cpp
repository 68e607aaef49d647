#include "main/application.h"

#include "base/ascii_text.h"
#include "base/log.h"
#include "base/log_value.h"
#include "base/utf8.h"
#include "base/embedded.h"
#include "comm/subprocess.h"
#include "fixed_values.h"
#include "http/authority.h"
#include "main/handlers.h"
#include "http/json_body_reader.h"
#include "main/page_templates.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <cctype>

KVM_EMBEDDED(kvm_index_html)

namespace kvm {
namespace {

// Largest body accepted, and dropped unread, on requests whose handler
// ignores their body.
constexpr std::uint64_t ignored_body_limit = 64 * 1024;

// The embedded files of the program, looked up by name.
std::optional<std::string_view> embedded_file(std::string_view name) {
    if (name == "index.html") return kvm_index_html();
    return std::nullopt;
}

// The names of this machine, learned once when the first worker assembles
// its application, and written to the log then (answers refused for naming
// another host do not list them).
const AcceptedHosts& this_machine() {
    static const AcceptedHosts hosts = [] {
        char host_name[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host_name, sizeof host_name - 1) != 0) host_name[0] = '\0';
        const char* extra = std::getenv(std::string(allowed_hosts_variable).c_str());
        AcceptedHosts h(host_name, extra ? extra : "", misdirected_request_text());
        std::string line = "[Debug] accepted host names:";
        for (std::size_t i = 0; i < h.names().size(); ++i) line.append(i == 0 ? " " : ", ").append(h.names()[i]);
        log_out(log_value(line));
        return h;
    }();
    return hosts;
}

std::string_view request_path(std::string_view target) { return target.substr(0, target.find('?')); }

// Whether two authorities name the same host (in any case) and port, each
// default port standing for its missing one.
bool same_authority(const Authority& a, std::string_view a_default_port, const Authority& b,
                    std::string_view b_default_port) {
    return a.bracketed == b.bracketed && ascii_iequals(a.host, b.host) &&
           (a.port.empty() ? a_default_port : a.port) == (b.port.empty() ? b_default_port : b.port);
}

}  // namespace

// Parsed once: the parsed page is by far the largest thing an application
// holds, and every worker reads the same.
std::shared_ptr<const PageTemplates> page_templates(std::string& error) {
    struct Made {
        std::shared_ptr<const PageTemplates> templates;
        std::string error;
    };
    static const Made made = []() -> Made {
        auto page = embedded_file("index.html");
        if (!page) return {nullptr, "模板文件缺失"};
        if (!is_valid_utf8(*page)) return {nullptr, "无效UTF8"};
        auto templates = std::make_shared<PageTemplates>();
        std::string engine_error;
        if (!templates->add("index", std::string(*page), engine_error)) return {nullptr, "模板添加失败"};
        return {std::move(templates), {}};
    }();
    if (!made.templates) error = made.error;
    return made.templates;
}

void log_accepted_hosts() { this_machine(); }

std::string misdirected_request_text() {
    // The names themselves stay out of it: the page that gets this answer
    // may be another site's, which has no business learning them. They are
    // in the service's log from its start.
    std::string text =
        "Misdirected request: this service answers only to its IP addresses and to the names it was given "
        "(its log lists them from its start).\nTo reach it under another name, add that name to the "
        "environment variable ";
    text.append(allowed_hosts_variable);
    text.append(" of the service (names separated by commas or blanks, e.g. with systemctl edit ");
    text.append(own_unit);
    text.append(") and restart it.\n");
    return text;
}

const std::vector<Route>& route_table() {
    using http::verb;
    static const std::vector<Route> routes = {
        {.name = "index", .method = verb::get, .path = "/", .handler = &index},
        {.name = "admin", .method = verb::get, .path = "/admin", .handler = &admin},
        {.name = "do_devdesc", .method = verb::post, .path = "/devdesc", .handler = &do_devdesc},
        {.name = "set_ip", .method = verb::post, .path = "/setip", .handler = &set_ip, .body_limit = json_body_limit},
        // The operator's safety net waits for no one: Keep has a thread of
        // its own, and the pending change is answered from memory at once.
        {.name = "keep_ip", .method = verb::post, .path = "/setip/keep", .handler = &keep_ip, .lane = Lane::own_thread},
        {.name = "pending_ip",
         .method = verb::get,
         .path = "/setip/pending",
         .handler = &pending_ip,
         .lane = Lane::event_loop},
        {.name = "pending_ip",
         .method = verb::head,
         .path = "/setip/pending",
         .handler = &pending_ip,
         .lane = Lane::event_loop},
        {.name = "do_close", .method = verb::post, .path = "/close", .handler = &do_close},
        // The page's data for inventory tools; HEAD is answered like GET,
        // without the body.
        {.name = "api_device", .method = verb::get, .path = "/api/device", .handler = &api_device},
        {.name = "api_device", .method = verb::head, .path = "/api/device", .handler = &api_device},
    };
    return routes;
}

bool is_cross_site(const RequestHead& req) {
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return false;
    std::string_view o = origin->value();
    auto scheme_end = o.find("://");
    if (scheme_end == std::string_view::npos) return true;  // "null" and anything unreadable
    // This service speaks plain HTTP only: a page of any other scheme is
    // another site, whatever its host and port.
    if (!ascii_iequals(o.substr(0, scheme_end), "http")) return true;
    std::string_view rest = o.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    const auto from = split_authority(rest);
    auto host = req.find(http::field::host);
    if (host == req.end()) return true;
    const auto to = split_authority(host->value());
    // A malformed authority names no host of this service.
    if (!from || !to) return true;
    return !same_authority(*from, "80", *to, "80");
}

Application::Application()
    : hosts_(this_machine()), static_files_(std::string(static_prefix), std::string(static_folder)) {}

std::unique_ptr<Application> Application::assemble(std::string& error, std::shared_ptr<const SharedWork> work) {
    std::unique_ptr<Application> app(new Application());
    app->data_.add<SharedWork>(work ? std::move(work) : std::make_shared<const SharedWork>());
    auto templates = page_templates(error);
    if (!templates) return nullptr;
    app->data_.add<PageTemplates>(std::move(templates));
    return app;
}

Dispatch Application::dispatch(const RequestHead& head) const {
    for (auto [host, end] = head.equal_range(http::field::host); host != end; ++host) {
        if (!hosts_.accepts(host->value()))
            return make_response(head,
                                 {http::status::misdirected_request, std::string(text_plain), hosts_.refusal_text()});
    }
    std::string_view path = request_path(head.target());
    for (const Route& route : route_table()) {
        if (route.path != path || route.method != head.method()) continue;
        if (route.method == http::verb::post && is_cross_site(head))
            return make_response(head,
                                 {http::status::forbidden, std::string(text_plain), "Cross-site request refused"});
        return {route, route.body_limit > 0 ? BodyUse{true, route.body_limit} : BodyUse{false, ignored_body_limit}};
    }
    if (static_files_.covers(path)) return static_files_.serve(head, path);
    return make_response(head, {http::status::not_found, std::nullopt, ""});
}

namespace {

// Once the service is stopping no host program starts: a request whose
// handler would start one is refused as a whole, before anything of it is
// done, rather than answered with what could not be run. Handlers on the
// event loop read memory only and still answer.
std::optional<Answer> refusal_while_stopping(const Route& route) {
    if (route.lane == Lane::event_loop || !new_processes_refused()) return std::nullopt;
    log_out(std::string(route.name) + " refused: the service is stopping");
    return Answer{http::status::service_unavailable, std::string(text_plain),
                  "The service is stopping: nothing was done. Try again once it has started again."};
}

}  // namespace

Answer Application::handle(const Route& route, const Request& req, const LocalAddress& local_address) const {
    if (auto refused = refusal_while_stopping(route)) return std::move(*refused);
    return std::get<Handler>(route.handler)(req, data_, local_address);
}

void Application::handle_later(const Route& route, const Request& req, std::shared_ptr<Reply> reply) const {
    if (auto refused = refusal_while_stopping(route)) return reply->send(std::move(*refused));
    std::get<LaterHandler>(route.handler)(req, data_, std::move(reply));
}

}  // namespace kvm
