/*
 * Turns the JSON text of an address change into a SetNetInfo and judges its optional members.
 * parse_set_net_info feeds the text to a Boost.JSON push parser, whose events reach
 * SetNetInfoHandler one by one; the handler keeps only its depth, the member whose value is due
 * and what it has gathered. A misplaced value or a repeated known member marks the handler's state
 * instead of stopping the parser, and the verdict falls once the whole text is read.
 * invalid_member must run next, before a caller dereferences `rollback` or `prefix`, because
 * parsing lets unusable values through.
 */
#include "main/set_net_info.h"

#include "base/log_value.h"

#include <boost/json/basic_parser_impl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace kvm {
namespace {

namespace json = boost::json;

// Builds a SetNetInfo while the parser reads, so that a member given twice
// is noticed (a parsed object would keep only the last of them).
struct SetNetInfoHandler {
    // basic_parser takes these four limits from its handler; the largest size_t switches them off,
    // so only the text's own length bounds a key, string or container.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Set by the outermost value. `invalid` is final, because open() assigns the form at depth 0
    // only; `unknown` (a bare string) and `invalid` both end in nullopt.
    enum class Form { unknown, object, array, invalid };
    Form form = Form::unknown;
    // Containers open now: 1 among the outer members or elements, 2 inside an array or object that
    // one of them holds.
    int depth = 0;
    // Gathered across calls, since the parser may hand over one key or string in several parts,
    // and emptied after use so that nothing runs into the next one.
    std::string key, text;
    int member = -1;  // index of the known member whose value comes next, at depth 1
    // Slots 0 to 2 are connection, ip and gw in both forms: member_index gives the slot for an
    // object, array_count for an array.
    std::array<std::string, 3> values;
    std::array<bool, 6> seen{};  // the three, rollback, prefix and dns
    std::optional<std::int64_t> rollback;
    std::optional<std::int64_t> prefix;
    int array_count = 0;
    // The name servers: `collecting` while inside the array of `dns`, `done`
    // once it closed holding strings only, `bad` for anything else.
    enum class Dns { none, collecting, done, bad };
    Dns dns_state = Dns::none;
    std::vector<std::string> dns;

    static constexpr int rollback_member = 3;
    static constexpr int prefix_member = 4;
    static constexpr int dns_member = 5;

    static int member_index(std::string_view k) {
        if (k == "connection") return 0;
        if (k == "ip") return 1;
        if (k == "gw") return 2;
        if (k == "rollback") return rollback_member;
        if (k == "prefix") return prefix_member;
        if (k == "dns") return dns_member;
        return -1;
    }
    // False once a wrong element has made the state `bad`, so the rest of that array is dropped.
    bool in_dns() const { return depth == 2 && dns_state == Dns::collecting; }
    // A value that is not a string: wrong where a string is needed.
    bool non_string() {
        // A non-string for connection, ip or gw spoils the whole body, as {"ip":5} does. For
        // rollback and prefix nothing is marked: a non-integer leaves their value empty, for
        // invalid_member to judge.
        if (depth == 1 && form == Form::object && member >= 0 && member < rollback_member) form = Form::invalid;
        if (depth == 1 && form == Form::object && member == dns_member) dns_state = Dns::bad;
        if (depth == 1 && form == Form::array) form = Form::invalid;
        if (in_dns()) dns_state = Dns::bad;
        member = -1;
        return true;
    }
    // non_string() runs before the depth grows, because a nested container is judged as a value of
    // its parent.
    bool open(Form f) {
        if (depth == 0) form = f;
        else non_string();
        ++depth;
        return true;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return open(Form::object); }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(json::error_code&) {
        // Caught ahead of open(), which would count the array as a wrong value for `dns` and set
        // `bad`.
        if (depth == 1 && form == Form::object && member == dns_member) {
            dns_state = Dns::collecting;
            member = -1;
            ++depth;
            return true;
        }
        return open(Form::array);
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth;
        // Depth 1 while still collecting means that the array of `dns` itself has closed. After
        // ["a",5] the state is already `bad` and stays so.
        if (depth == 1 && dns_state == Dns::collecting) dns_state = Dns::done;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) {
            key.append(s.data(), s.size());
            member = member_index(key);
            if (member >= 0) {
                // In {"ip":"a","ip":"b"} the second key finds seen[1] set, and the body is
                // refused. Unknown keys have index -1 and may repeat.
                if (seen[static_cast<std::size_t>(member)]) form = Form::invalid;
                seen[static_cast<std::size_t>(member)] = true;
            }
            key.clear();
        }
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1 || in_dns()) text.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (in_dns()) {
            text.append(s.data(), s.size());
            // One more than may be used is enough to refuse too many.
            if (dns.size() <= max_dns) dns.push_back(std::move(text));
            text.clear();
            return true;
        }
        // Strings nested in ignored members are dropped; a bare string at depth 0 leaves the form
        // `unknown`, which is refused.
        if (depth != 1) return true;
        text.append(s.data(), s.size());
        if (form == Form::object && member >= 0 && member < rollback_member) {
            values[static_cast<std::size_t>(member)] = std::move(text);
        } else if (form == Form::object && member == dns_member) {
            dns_state = Dns::bad;
        } else if (form == Form::array) {
            // A fourth element is counted but not stored, which keeps the index inside `values`:
            // four strings give array_count 4, and the parse wants exactly 3.
            if (array_count < 3) values[static_cast<std::size_t>(array_count)] = std::move(text);
            ++array_count;
        }
        text.clear();
        member = -1;
        return true;
    }
    bool scalar() {
        if (depth == 0) form = Form::invalid;
        return non_string();
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool integer(std::optional<std::int64_t> value) {
        // Stored before scalar(), which resets `member` to -1 through non_string().
        if (depth == 1 && form == Form::object && member == rollback_member) rollback = value;
        if (depth == 1 && form == Form::object && member == prefix_member) prefix = value;
        return scalar();
    }
    bool on_int64(std::int64_t v, json::string_view, json::error_code&) { return integer(v); }
    bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
        // Beyond int64: no value the caller could accept anyway.
        return integer(v <= std::uint64_t(INT64_MAX) ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                                                     : std::nullopt);
    }
    // 30.0 arrives here and not in integer(), so `rollback` stays empty although seen[3] is set,
    // and invalid_member refuses it.
    bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
    bool on_bool(bool, json::error_code&) { return scalar(); }
    bool on_null(json::error_code&) { return scalar(); }
    // Part of the interface the parser expects; the default parse options do not allow comments,
    // so a text with one fails.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

std::optional<SetNetInfo> parse_set_net_info(std::string_view text) {
    // Members other than the three are skipped whatever they hold, however
    // deeply nested: a text cannot nest deeper than it has bytes, and the
    // parser keeps its nesting on the heap, so the body size limit bounds it.
    json::parse_options options;
    options.max_depth = text.size() + 1;
    json::basic_parser<SetNetInfoHandler> parser{options};
    json::error_code ec;
    // `false` says that no more input follows, so a text cut off midway is an error and not a wait
    // for the rest.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) return std::nullopt;  // nothing may follow the value
    const auto& h = parser.handler();
    bool complete = false;
    if (h.form == SetNetInfoHandler::Form::object) complete = h.seen[0] && h.seen[1] && h.seen[2];
    if (h.form == SetNetInfoHandler::Form::array) complete = h.array_count == 3;
    if (!complete) return std::nullopt;
    SetNetInfo info;
    info.connection = h.values[0];
    info.ip = h.values[1];
    info.gw = h.values[2];
    info.has_rollback = h.form == SetNetInfoHandler::Form::object && h.seen[SetNetInfoHandler::rollback_member];
    info.rollback = h.rollback;
    info.has_prefix = h.form == SetNetInfoHandler::Form::object && h.seen[SetNetInfoHandler::prefix_member];
    info.prefix = h.prefix;
    info.has_dns = h.form == SetNetInfoHandler::Form::object && h.seen[SetNetInfoHandler::dns_member];
    // Left empty unless the array closed with strings only, so has_dns without `dns` tells
    // invalid_member of a wrong value. An empty array gives an empty list, which passes.
    if (h.dns_state == SetNetInfoHandler::Dns::done) info.dns = h.dns;
    return info;
}

std::optional<std::string> invalid_member(const SetNetInfo& info) {
    // set_ip dereferences the value and casts it to unsigned after this check, so an empty or
    // negative one must stop here; 10 and 600 themselves pass.
    if (info.has_rollback && (!info.rollback || *info.rollback < 10 || *info.rollback > 600))
        return "Invalid rollback: expected a whole number of seconds from 10 to 600";
    if (info.has_prefix && info.ip != "0.0.0.0" && (!info.prefix || *info.prefix < 1 || *info.prefix > 32))
        return "Invalid prefix: expected a whole number from 1 to 32";
    if (info.has_dns) {
        if (!info.dns) return "Invalid dns: expected an array of at most 3 IPv4 addresses";
        if (info.dns->size() > max_dns) return "Invalid dns: at most 3 name servers";
        for (const auto& server : *info.dns) {
            in_addr parsed{};
            // inet_pton reads only up to the first NUL, so a string with one inside could pass on
            // its front part alone; the search refuses it first.
            if (server.find('\0') != std::string::npos || ::inet_pton(AF_INET, server.c_str(), &parsed) != 1)
                return "Invalid dns: '" + log_value(server) + "' is not an IPv4 address";
        }
    }
    return std::nullopt;
}

}  // namespace kvm
