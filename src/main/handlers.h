#pragma once
// The handlers of the routes. Each takes the request and the worker's
// shared data and answers once its work (host commands included) is done.
// They run on the server's handler threads, several at once.
#include "main/app_data.h"
#include "main/http_types.h"

namespace kvm {

/// GET /: the configuration page, with `name` "user".
Answer index(const Request& req, const AppData& data);
/// GET /admin: the same page with `name` "admin".
Answer admin(const Request& req, const AppData& data);
/// GET and HEAD /api/device: the device's data that the page shows, read
/// afresh, as one JSON object {"identity":…,"gpio":…,"nets":…} (device_json).
Answer api_device(const Request& req, const AppData& data);
/// POST /devdesc: generates the device descriptions and packs them into the
/// archive; answers its URL path.
Answer do_devdesc(const Request& req, const AppData& data);
/// POST /setip: changes a connection's IPv4 address from a SetNetInfo body;
/// answers "OK", or the one-line reason why the change was not made. With
/// `rollback` (whole seconds, 10 to 600) the change is guarded by a
/// checkpoint that rolls it back unless POST /setip/keep comes in time; one
/// such change may be pending at a time.
Answer set_ip(const Request& req, const AppData& data);
/// POST /setip/keep: keeps the pending change (destroys its checkpoint);
/// answers "OK", or the one-line reason when nothing is pending or the
/// checkpoint could not be destroyed.
Answer keep_ip(const Request& req, const AppData& data);
/// GET and HEAD /setip/pending: the pending change as JSON from memory, {}
/// when there is none.
Answer pending_ip(const Request& req, const AppData& data);
/// POST /close: disables and stops the service's own systemd unit.
Answer do_close(const Request& req, const AppData& data);

}  // namespace kvm
