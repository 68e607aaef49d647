#include "comm/log.h"
#include "comm/log_value.h"
#include "comm/set_ip_address.h"
#include "main/handlers.h"
#include "main/json_body_reader.h"
#include "main/set_net_info.h"

namespace kvm {

Answer set_ip(const Request& req, const AppData&) {
    auto text = read_json_body_text(req);
    if (auto* refusal = std::get_if<BodyRefusal>(&text))
        return {refusal->status, std::string(text_plain), refusal->reason};
    auto info = parse_set_net_info(std::get<std::string>(text));
    if (!info)
        return {http::status::bad_request, std::string(text_plain),
                "Invalid body: expected {\"connection\":string,\"ip\":string,\"gw\":string}"};

    log_out("do set ip: " + log_value(info->connection) + ", " + log_value(info->ip) + ", " + log_value(info->gw));
    // A refused change is still answered 200: the page reads the body, and
    // shows anything but "OK" as a failure, with this line as its reason.
    std::string reason;
    if (!set_ip_address(info->connection, info->ip, info->gw, reason))
        return {http::status::ok, std::string(text_plain), reason};
    return {http::status::ok, std::nullopt, "OK"};
}

}  // namespace kvm
