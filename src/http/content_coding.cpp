/*
 * Decides whether a request accepts gzip, and compresses a body with zlib. accepts_gzip splits
 * each Accept-Encoding field at its commas and has quality weigh an element's parameters;
 * make_response then calls gzip_compress only for a compressible body that reaches the size
 * threshold. The functions share no state, and a nullopt from gzip_compress leaves the body to go
 * out uncompressed.
 */
#include "http/content_coding.h"

#include "base/ascii_text.h"

#include <zlib.h>

#include <algorithm>

namespace kvm {
namespace {

// The quality of one Accept-Encoding element's parameters (";q=0.5"): 1
// when none is given, 0 for a malformed one.
double quality(std::string_view params) {
    double q = 1;
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        std::string_view param = trim_blanks(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !ascii_iequals(trim_blanks(param.substr(0, eq)), "q")) continue;
        const std::string_view value = trim_blanks(param.substr(eq + 1));
        // qvalue: "0" to "1" with up to three decimals; read as a number.
        if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return 0;
        q = 0;
        double scale = 1;
        // "0.75" gives 0, then 0.7 at scale 0.1, then 0.75 at scale 0.01; the size limit above
        // stops it at three decimals.
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (i == 1) {
                if (c != '.') return 0;
                continue;
            }
            if (c < '0' || c > '9') return 0;
            if (i == 0) {
                q = c - '0';
            } else {
                scale /= 10;
                q += (c - '0') * scale;
            }
        }
        // A leading 1 may have decimals behind it: "1.000" passes, "1.001" counts as malformed.
        if (q > 1) return 0;
    }
    return q;
}

}  // namespace

bool accepts_gzip(const RequestHead& req) {
    std::optional<double> gzip, any;
    for (auto [field, end] = req.equal_range(http::field::accept_encoding); field != end; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            const std::size_t semi = element.find(';');
            const std::string_view coding = trim_blanks(element.substr(0, semi));
            const double q = semi == std::string_view::npos ? 1 : quality(element.substr(semi + 1));
            // Named more than once, in one field or several, a coding keeps its highest quality.
            if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) gzip = std::max(gzip.value_or(0), q);
            else if (coding == "*") any = std::max(any.value_or(0), q);
        }
    }
    // gzip by name overrides the wildcard: "gzip;q=0, *" leaves gzip at 0 and any at 1, and is not
    // accepted.
    if (gzip) return *gzip > 0;
    return any && *any > 0;
}

std::optional<std::string> gzip_compress(std::string_view body, int level) {
    z_stream z{};
    // 15 window bits plus 16: the gzip format.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // Room for the worst case, so that the single deflate call with Z_FINISH can reach the
    // stream's end.
    std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    const auto written = static_cast<std::size_t>(z.total_out);
    // Comes before the result is checked, so zlib's memory is released on failure too.
    deflateEnd(&z);
    if (result != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

}  // namespace kvm
