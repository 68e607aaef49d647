#pragma once
// Access to files that the build placed in the program image (cmake/embed.cmake).
#include <string_view>

/// Declares the bytes of an embedded file under `symbol` and a function
/// `symbol()` that returns them as a view; the view lives as long as the program.
#define KVM_EMBEDDED(symbol)                                                              \
    extern "C" const char symbol##_begin[];                                               \
    extern "C" const char symbol##_end[];                                                 \
    inline std::string_view symbol() {                                                    \
        return {symbol##_begin, static_cast<std::size_t>(symbol##_end - symbol##_begin)}; \
    }
