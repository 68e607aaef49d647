#pragma once
// The handlers of the routes. Each takes the request and the worker's
// shared data. Those that return their answer do so once their work (host
// commands included) is done, on the server's handler threads, several at
// once. Those given a Reply run on the worker's event loop, wait for
// nothing, and answer through it once work they share is done.
#include "http/app_data.h"
#include "http/http_types.h"

#include <memory>

namespace kvm {

/// GET /: the configuration page, with `name` "user". Answers through
/// `reply` once a reading of the host shared with other page requests is
/// done (SharedWork in `data`).
void index(const Request& req, const AppData& data, std::shared_ptr<Reply> reply);
/// GET /admin: the same page with `name` "admin".
void admin(const Request& req, const AppData& data, std::shared_ptr<Reply> reply);
/// GET and HEAD /api/device: the device's data that the page shows, from a
/// reading shared like the page's, as one JSON object
/// {"identity":…,"gpio":…,"nets":…} (device_json).
void api_device(const Request& req, const AppData& data, std::shared_ptr<Reply> reply);
/// POST /devdesc: generates the device descriptions and packs them into the
/// archive; answers its URL path through `reply`, from a generation shared
/// with the downloads asked for meanwhile (SharedWork in `data`).
void do_devdesc(const Request& req, const AppData& data, std::shared_ptr<Reply> reply);
/// POST /setip: changes a connection's IPv4 address from a SetNetInfo body
/// (with its optional prefix and name servers); answers "OK", or the
/// one-line reason why the change was not made; 400 with the reason for an
/// optional member that cannot be used (invalid_member), nothing run. With
/// `rollback` (whole seconds, 10 to 600) the change is guarded by a
/// checkpoint that rolls it back unless POST /setip/keep comes in time; one
/// such change may be pending at a time.
Answer set_ip(const Request& req, const AppData& data, const LocalAddress& local_address);
/// POST /setip/keep (on a thread of its own): keeps the pending change
/// (destroys its checkpoint); answers "OK", or the one-line reason when
/// nothing is pending or the checkpoint could not be destroyed.
Answer keep_ip(const Request& req, const AppData& data, const LocalAddress& local_address);
/// GET and HEAD /setip/pending: the pending change as JSON from memory, {}
/// when there is none. Runs on the event loop: reads memory only, under a
/// short lock.
Answer pending_ip(const Request& req, const AppData& data, const LocalAddress& local_address);
/// POST /close: disables and stops the service's own systemd unit.
Answer do_close(const Request& req, const AppData& data, const LocalAddress& local_address);

}  // namespace kvm
