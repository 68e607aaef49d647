#include "http/json_body_reader.h"

#include "base/ascii_text.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kvm {
namespace {

BodyRefusal too_large() { return {http::status::payload_too_large, "Request body too large"}; }
BodyRefusal bad_coding(std::string_view coding) {
    return {http::status::bad_request, "Request body is not valid " + std::string(coding) + " data"};
}

constexpr std::size_t chunk = 16 * 1024;
constexpr int zstd_window_log_max = 23;

// zlib's inflate for gzip (window_bits 31), zlib-wrapped deflate (15) and raw deflate (-15).
std::variant<std::string, BodyRefusal> inflate_body(const std::string& in, int window_bits, std::size_t limit,
                                                    std::string_view coding) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return bad_coding(coding);
    std::unique_ptr<z_stream, int (*)(z_streamp)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        std::size_t old = out.size();
        out.resize(old + chunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = static_cast<uInt>(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(old + (chunk - zs.avail_out));
        if (out.size() > limit) return too_large();
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return bad_coding(coding);
        if (zs.avail_in == 0 && zs.avail_out != 0) return bad_coding(coding);  // truncated
    }
    if (zs.avail_in != 0) return bad_coding(coding);  // trailing garbage
    return out;
}

// The brotli decoder sizes its window from the stream: a few bytes declaring
// a long meta-block make it allocate up to 16 MB before yielding a byte, and
// it has no setting to refuse that. Its allocations go through this budget
// instead: the same 8 MB window as zstd (12 MB while the window grows to it,
// old and new buffers side by side), plus room for its tables. A stream that
// needs more fails as bad data.
constexpr std::size_t brotli_memory_max = (std::size_t{13} << 20);

struct BrotliBudget {
    std::size_t left = brotli_memory_max;
};

// Each block carries its size in front, so freeing gives it back.
constexpr std::size_t block_header = alignof(std::max_align_t);

void* brotli_alloc(void* opaque, std::size_t size) {
    auto* budget = static_cast<BrotliBudget*>(opaque);
    if (size > budget->left) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + block_header));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    budget->left -= size;
    return block + block_header;
}

void brotli_free(void* opaque, void* address) {
    if (address == nullptr) return;
    auto* block = static_cast<unsigned char*>(address) - block_header;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    static_cast<BrotliBudget*>(opaque)->left += size;
    std::free(block);
}

std::variant<std::string, BodyRefusal> brotli_body(const std::string& in, std::size_t limit) {
    BrotliBudget budget;
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
        BrotliDecoderCreateInstance(brotli_alloc, brotli_free, &budget), BrotliDecoderDestroyInstance);
    if (!st) return bad_coding("br");
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::string out;
    for (;;) {
        std::size_t old = out.size();
        out.resize(old + chunk);
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + old);
        std::size_t avail_out = chunk;
        auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(old + (chunk - avail_out));
        if (out.size() > limit) return too_large();
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return bad_coding("br");  // error, or input ended early
    }
    if (avail_in != 0) return bad_coding("br");
    return out;
}

std::variant<std::string, BodyRefusal> zstd_body(const std::string& in, std::size_t limit) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) return bad_coding("zstd");
    // A frame header alone may ask for a 128 MB window, which the decoder
    // would allocate before yielding a byte; 8 MB is the window the format
    // recommends every decoder to accept (and the largest of the normal levels).
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, zstd_window_log_max)))
        return bad_coding("zstd");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::string out;
    std::size_t rc = 1;
    while (input.pos < input.size || rc != 0) {
        std::size_t old = out.size();
        out.resize(old + chunk);
        ZSTD_outBuffer output{out.data() + old, chunk, 0};
        rc = ZSTD_decompressStream(ctx.get(), &output, &input);
        out.resize(old + output.pos);
        if (ZSTD_isError(rc)) return bad_coding("zstd");
        if (out.size() > limit) return too_large();
        if (input.pos == input.size && rc != 0 && output.pos < chunk) return bad_coding("zstd");  // truncated
    }
    return out;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    std::string essence = ascii_lower(trim_blanks(value.substr(0, value.find(';'))));
    auto slash = essence.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    std::string_view subtype = std::string_view(essence).substr(slash + 1);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::variant<std::string, BodyRefusal> decode_content(std::string_view encoding, std::string body, std::size_t limit) {
    std::vector<std::string> codings;
    for_each_piece(encoding, ',', [&](std::string_view piece) {
        std::string c = ascii_lower(trim_blanks(piece));
        if (!c.empty() && c != "identity") codings.push_back(std::move(c));
    });
    // Codings are listed in the order they were applied; undo the last first.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        std::variant<std::string, BodyRefusal> step;
        if (*it == "gzip" || *it == "x-gzip") {
            step = inflate_body(body, 16 + MAX_WBITS, limit, *it);
        } else if (*it == "deflate") {
            // "deflate" means zlib-wrapped data, but some clients send it raw.
            step = inflate_body(body, MAX_WBITS, limit, *it);
            if (std::holds_alternative<BodyRefusal>(step) &&
                std::get<BodyRefusal>(step).status == http::status::bad_request)
                step = inflate_body(body, -MAX_WBITS, limit, *it);
        } else if (*it == "br") {
            step = brotli_body(body, limit);
        } else if (*it == "zstd") {
            step = zstd_body(body, limit);
        } else {
            return BodyRefusal{http::status::bad_request, "Unsupported content encoding: " + *it};
        }
        if (auto* refusal = std::get_if<BodyRefusal>(&step)) return *refusal;
        body = std::move(std::get<std::string>(step));
    }
    if (body.size() > limit) return too_large();
    return body;
}

std::variant<std::string, BodyRefusal> read_json_body_text(const Request& req) {
    auto type = req.find(http::field::content_type);
    if (type == req.end() || !is_json_content_type(type->value()))
        return BodyRefusal{http::status::bad_request, "Expected a JSON body (Content-Type: application/json)"};
    std::string_view encoding;
    if (auto enc = req.find(http::field::content_encoding); enc != req.end()) encoding = enc->value();
    return decode_content(encoding, req.body(), json_body_limit);
}

}  // namespace kvm
