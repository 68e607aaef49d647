#pragma once
// Reading a chunked request body as its bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvm {

/// Decodes the chunked transfer coding of a request body byte by byte, so
/// that nothing but the decoded data is ever kept: chunk-size lines, chunk
/// extensions and trailer fields are checked and dropped as they pass.
/// Framing is strict: every line ends in CRLF (a bare LF is malformed at
/// once, never waited on), a chunk's data is followed by CRLF, extensions and
/// trailer fields follow their grammar. Trailer fields are never merged into
/// the request.
class ChunkedDecoder {
public:
    enum class Status {
        more,               ///< every byte given was taken; the body goes on
        done,               ///< the body ended with the CRLF after its trailer section
        malformed,          ///< not chunked framing
        body_too_large,     ///< a chunk would take the data past the body limit
        trailer_too_large,  ///< the trailer section passed its bytes or its fields
    };

    /// At most `body_limit` bytes of data; a trailer section of at most
    /// `trailer_bytes` bytes (its final CRLF included) and `trailer_fields`
    /// fields.
    ChunkedDecoder(std::uint64_t body_limit, std::size_t trailer_bytes, std::size_t trailer_fields);

    /// Takes bytes from the front of `in` until they are used up or the body
    /// ends or fails, appending the chunk data to `*data` (dropping it when
    /// `data` is null). `used` is set to the bytes taken; after `done` the
    /// rest of `in` is whatever follows the body.
    Status feed(std::string_view in, std::size_t& used, std::string* data);

    /// Bytes of chunk data decoded so far.
    std::uint64_t data_size() const { return data_size_; }

private:
    enum class State {
        size,
        ext_space,
        ext_name,
        ext_after_name,
        ext_name_space,
        ext_before_value,
        ext_token,
        ext_quoted,
        ext_quoted_pair,
        ext_after_value,
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_start,
        trailer_name,
        trailer_value,
        trailer_lf,
        final_lf,
    };

    Status step(unsigned char c);

    std::uint64_t body_limit_;
    std::size_t trailer_bytes_;
    std::size_t trailer_fields_;
    State state_ = State::size;
    std::uint64_t chunk_size_ = 0;  // of the chunk-size line being read, then the data left of its chunk
    unsigned digits_ = 0;
    std::size_t line_length_ = 0;  // of the chunk-size line being read
    std::uint64_t data_size_ = 0;
    std::size_t trailer_seen_ = 0;
    std::size_t fields_seen_ = 0;
};

}  // namespace kvm
