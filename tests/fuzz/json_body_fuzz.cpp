// Fuzz target: the request body reader. The input is a Content-Encoding value,
// a line feed and the body as sent. Undoing the codings never crashes and
// never yields more than the limit; whatever it yields goes on to the
// SetNetInfo parser as a POST /setip body would.
#include "fuzz_check.h"
#include "http/json_body_reader.h"
#include "main/set_net_info.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    const std::string_view encoding = input.substr(0, line_end);
    std::string body(input.substr(line_end + 1));
    const bool fits = body.size() <= kvm::json_body_limit;

    const auto decoded = kvm::decode_content(encoding, std::move(body), kvm::json_body_limit);
    if (const auto* refusal = std::get_if<kvm::BodyRefusal>(&decoded)) {
        kvm::fuzz::check(refusal->status == kvm::http::status::bad_request ||
                             refusal->status == kvm::http::status::payload_too_large,
                         "a refusal is 400 or 413");
        kvm::fuzz::check(!refusal->reason.empty(), "a refusal gives its reason");
        return 0;
    }
    const auto& text = std::get<std::string>(decoded);
    kvm::fuzz::check(text.size() <= kvm::json_body_limit, "the decoded body stays within the limit");
    kvm::fuzz::check(fits || !encoding.empty(), "an uncoded body past the limit is refused");
    (void)kvm::parse_set_net_info(text);
    return 0;
}
