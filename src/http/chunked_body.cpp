/*
 * Decodes a chunked body as a state machine that can pause at any byte, so a body may be split
 * across calls at any point. feed() copies chunk data in bulk and hands each framing byte to
 * step(), which moves the state on or ends the body. The position, the counters and the limits
 * used so far live in the object and aren't reset at the end, so a decoder serves one body.
 */
#include "http/chunked_body.h"

#include <algorithm>
#include <cstring>

namespace kvm {
namespace {

// Longest chunk-size line (size, extensions, CRLF) taken; extensions carry
// nothing this service reads, so this only keeps a line from running on.
constexpr std::size_t max_chunk_line = 4096;

bool is_tchar(unsigned char c) {
    // strchr also matches the terminating NUL of its string, so without the zero check a NUL byte
    // would pass as a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t'; }

// A field value's byte: visible, blank or beyond ASCII.
bool is_field_char(unsigned char c) { return (c >= 0x21 && c != 0x7f) || is_space(c); }

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ChunkedDecoder::ChunkedDecoder(std::uint64_t body_limit, std::size_t trailer_bytes, std::size_t trailer_fields)
    : body_limit_(body_limit), trailer_bytes_(trailer_bytes), trailer_fields_(trailer_fields) {}

// For "5", CRLF, "hello", CRLF, "0", CRLF, CRLF, the size line sets 5 bytes to copy, the data
// brings that to 0, and the zero size leads to the trailer, whose empty line gives `done`. On a
// failure `used` includes the byte that caused it.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::size_t& used, std::string* data) {
    std::size_t i = 0;
    while (i < in.size()) {
        if (state_ == State::data) {
            // The minimum is taken in 64 bits, so a huge chunk size isn't cut short where size_t
            // is narrower; the result fits because it is at most what is left of `in`.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, in.size() - i));
            if (data) data->append(in.data() + i, n);
            i += n;
            chunk_size_ -= n;
            // Counted even when the data is dropped, so the body limit holds either way.
            data_size_ += n;
            if (chunk_size_ == 0) state_ = State::data_cr;
            continue;
        }
        const Status s = step(static_cast<unsigned char>(in[i++]));
        if (s != Status::more) {
            used = i;
            return s;
        }
    }
    used = i;
    return Status::more;
}

// One byte of framing: chunk-size lines
//   chunk-size [ *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ) ] CRLF
// the CRLF after each chunk's data, and the trailer section after the last
// chunk: *( field-name ":" value CRLF ) CRLF.
ChunkedDecoder::Status ChunkedDecoder::step(unsigned char c) {
    // Relies on the order of the State enum: everything up to size_lf belongs to the chunk-size
    // line, and everything from trailer_start on to the trailer section. A state added in the
    // wrong place would be counted against the wrong limit, or none.
    if (state_ <= State::size_lf && ++line_length_ > max_chunk_line) return Status::malformed;
    if (state_ >= State::trailer_start) {
        if (++trailer_seen_ > trailer_bytes_) return Status::trailer_too_large;
    }
    switch (state_) {
        case State::size:
            if (const int d = hex_digit(c); d >= 0) {
                // Sixteen hex digits fill 64 bits; leading zeros count too, so a seventeenth digit
                // is refused whatever the value. "1A" gives 1 * 16 + 10 = 26.
                if (++digits_ > 16) return Status::malformed;  // would overflow 64 bits
                chunk_size_ = chunk_size_ * 16 + static_cast<unsigned>(d);
                return Status::more;
            }
            // A line must start with a digit, so an empty size or a leading blank is refused.
            if (digits_ == 0) return Status::malformed;
            if (c == '\r') {
                state_ = State::size_lf;
            } else if (c == ';') {
                state_ = State::ext_name;
            } else if (is_space(c)) {
                state_ = State::ext_space;
            } else {
                return Status::malformed;
            }
            return Status::more;
        case State::ext_space:  // blanks after the size or after a value, before ";" or CR
        case State::ext_after_value:
            if (c == ';') state_ = State::ext_name;
            else if (c == '\r') state_ = State::size_lf;
            else if (!is_space(c)) return Status::malformed;
            return Status::more;
        // A name has to follow each ";", so ";;" or a ";" right before CR is malformed.
        case State::ext_name:
            if (is_tchar(c)) state_ = State::ext_after_name;
            else if (!is_space(c)) return Status::malformed;
            return Status::more;
        case State::ext_after_name:
            if (is_tchar(c)) return Status::more;
            if (c == '=') state_ = State::ext_before_value;
            else if (c == ';') state_ = State::ext_name;
            else if (c == '\r') state_ = State::size_lf;
            else if (is_space(c)) state_ = State::ext_name_space;
            else return Status::malformed;
            return Status::more;
        // After blanks the name is complete: "a =b" goes on to a value, while "a b" is refused.
        case State::ext_name_space:
            if (c == '=') state_ = State::ext_before_value;
            else if (c == ';') state_ = State::ext_name;
            else if (c == '\r') state_ = State::size_lf;
            else if (!is_space(c)) return Status::malformed;
            return Status::more;
        case State::ext_before_value:
            if (c == '"') state_ = State::ext_quoted;
            else if (is_tchar(c)) state_ = State::ext_token;
            else if (!is_space(c)) return Status::malformed;
            return Status::more;
        case State::ext_token:
            if (is_tchar(c)) return Status::more;
            if (c == ';') state_ = State::ext_name;
            else if (c == '\r') state_ = State::size_lf;
            else if (is_space(c)) state_ = State::ext_after_value;
            else return Status::malformed;
            return Status::more;
        // A ";" in quotes is plain text, but CR is not a field character, so a quoted string can't
        // run past its line.
        case State::ext_quoted:
            if (c == '"') state_ = State::ext_after_value;
            else if (c == '\\') state_ = State::ext_quoted_pair;
            else if (!is_field_char(c)) return Status::malformed;
            return Status::more;
        // The byte after a backslash is taken as it is, so an escaped quote doesn't close the
        // string.
        case State::ext_quoted_pair:
            if (!is_field_char(c)) return Status::malformed;
            state_ = State::ext_quoted;
            return Status::more;
        case State::size_lf:
            if (c != '\n') return Status::malformed;
            // `chunk_size_` needs no reset here: the data brings it down to 0 before the next size
            // line is read.
            line_length_ = 0;
            digits_ = 0;
            if (chunk_size_ == 0) {
                state_ = State::trailer_start;
                return Status::more;
            }
            // Subtracting avoids the overflow that adding a huge chunk size could cause, and can't
            // go below zero because earlier chunks passed this same check. With a limit of 100 and
            // 90 taken, a chunk of 10 passes and one of 11 is refused before its data is read.
            if (chunk_size_ > body_limit_ - data_size_) return Status::body_too_large;
            state_ = State::data;
            return Status::more;
        case State::data: return Status::more;  // taken in bulk by feed()
        case State::data_cr:
            if (c != '\r') return Status::malformed;
            state_ = State::data_lf;
            return Status::more;
        case State::data_lf:
            if (c != '\n') return Status::malformed;
            state_ = State::size;
            return Status::more;
        // Reached at the start of each trailer line: CR here means the empty line that ends the
        // body, anything else must begin a field name.
        case State::trailer_start:
            if (c == '\r') {
                state_ = State::final_lf;
                return Status::more;
            }
            if (!is_tchar(c)) return Status::malformed;  // a folded line among them too
            if (++fields_seen_ > trailer_fields_) return Status::trailer_too_large;
            state_ = State::trailer_name;
            return Status::more;
        case State::trailer_name:
            if (c == ':') state_ = State::trailer_value;
            else if (!is_tchar(c)) return Status::malformed;
            return Status::more;
        // An empty value is accepted, as CR may follow the colon directly.
        case State::trailer_value:
            if (c == '\r') state_ = State::trailer_lf;
            else if (!is_field_char(c)) return Status::malformed;
            return Status::more;
        case State::trailer_lf:
            if (c != '\n') return Status::malformed;
            state_ = State::trailer_start;
            return Status::more;
        case State::final_lf:
            if (c != '\n') return Status::malformed;
            return Status::done;
    }
    return Status::malformed;
}

}  // namespace kvm
