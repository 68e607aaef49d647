#pragma once
// Writing a whole text to a file descriptor.
#include <string_view>

namespace kvm {

/// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
/// 0 when everything was written, else the errno of the failing write.
int write_all(int fd, std::string_view bytes);

}  // namespace kvm
