#pragma once
// One worker's application: the page template set (one, shared by all), the
// route table and the static file service, assembled on the worker's own
// thread. It is the Site through which the HTTP engine answers requests.
#include "http/accepted_hosts.h"
#include "http/app_data.h"
#include "http/http_types.h"
#include "http/route.h"
#include "http/site.h"
#include "http/static_files.h"
#include "main/shared_work.h"

#include <memory>
#include <string>
#include <vector>

namespace kvm {

/// Learns the names this machine answers to (see AcceptedHosts) and writes
/// them to the log, once: the line "[Debug] accepted host names: ...".
void log_accepted_hosts();

/// The plain-text body of the refusal (421) of a request that names a host
/// this machine does not answer to: how to add a name (the environment
/// variable, the unit). It names none of the names accepted.
std::string misdirected_request_text();

/// The routes in registration order.
const std::vector<Route>& route_table();

/// Whether a request names an origin other than the one it was sent to: it
/// carries an Origin header whose host and port differ from its Host header
/// (an Origin of "null" always differs). Requests without Origin are not
/// cross-site.
bool is_cross_site(const RequestHead& req);

class PageTemplates;

/// The page template set, with the page document as "index": made when it is
/// first asked for and shared read-only by every application (every
/// worker) from then on. Null, with `error` set, when the page document is
/// missing, is not UTF-8 or is rejected by the engine.
std::shared_ptr<const PageTemplates> page_templates(std::string& error);

class Application : public Site {
public:
    /// Assembles a new application on the calling thread: the shared
    /// template set of page_templates(), the routes and the static files.
    /// Its handlers share the runs of `work` with the other workers'; without
    /// it, the application runs shared work on the thread that asks.
    /// Null, with `error` set to the failure's message, when the page
    /// document is missing, is not UTF-8 or is rejected by the engine.
    static std::unique_ptr<Application> assemble(std::string& error, std::shared_ptr<const SharedWork> work = nullptr);

    /// 421 at once when a Host field names something other than this
    /// service (see AcceptedHosts; a request without Host passes), else the
    /// first route with its path and method (cross-site POSTs are refused at
    /// once) with its body limit, kept (a route that ignores its body: a
    /// fixed limit, dropped), then the static files under /static, else 404
    /// with an empty body. Never waits for a host program.
    Dispatch dispatch(const RequestHead& head) const override;

    /// Waits for the handler's host programs, however long they take (and
    /// for the shared work of a `later` route).
    Answer handle(const Route& route, const Request& req, const LocalAddress& local_address) const override;

    void handle_later(const Route& route, const Request& req, std::shared_ptr<Reply> reply) const override;

private:
    Application();

    AcceptedHosts hosts_;
    AppData data_;
    StaticFiles static_files_;
};

}  // namespace kvm
