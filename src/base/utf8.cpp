#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace kvm {
namespace {

struct Sequence {
    std::size_t length;  // bytes taken: the whole sequence, or its maximal subpart
    bool valid;
    char32_t code_point;  // meaningful only when valid
};

// Reads the sequence that starts at `bytes[i]` by the byte ranges of the
// well-formed UTF-8 table; an ill-formed one yields the length of its maximal
// subpart (at least one byte).
Sequence next_sequence(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) return {1, true, b0};
    std::size_t trailing = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trailing = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trailing = 2;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trailing = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < trailing; ++k) {
        if (i + n >= bytes.size()) return {n, false, 0};
        const auto b = static_cast<unsigned char>(bytes[i + n]);
        if (b < lo || b > hi) return {n, false, 0};
        cp = (cp << 6) | (b & 0x3Fu);
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return {n, true, cp};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence s = next_sequence(bytes, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence s = next_sequence(bytes, i);
        if (s.valid) {
            text.append(bytes.substr(i, s.length));
        } else {
            text.append("\xEF\xBF\xBD");
        }
        i += s.length;
    }
    return text;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
    const Sequence s = next_sequence(bytes, i);
    return s.valid ? s.length : 0;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Sequence s = next_sequence(text, i);
        if (!s.valid || !is_white_space(s.code_point)) {
            if (begin == text.size()) begin = i;
            end = i + s.length;
        }
        i += s.length;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

}  // namespace kvm
