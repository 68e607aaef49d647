#include "devdesc/devdesc_file.h"

#include "base/log.h"
#include "base/log_value.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "fixed_values.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kvm {

namespace {

std::string error_text(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form, safe across threads
}

// A file written into the staging folder is named by the place it is
// published under once the generation is complete.
std::string published_name(const std::string& path) {
    if (!path.starts_with(devdesc_staging_folder)) return path;
    return std::string(devdesc_folder) + path.substr(devdesc_staging_folder.size());
}

bool report(const std::string& path, int error) {
    log_out("Failed to write devdesc file for " + log_value(published_name(path)) + ": " + error_text(error));
    return false;
}

}  // namespace

bool write_devdesc_file(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return report(path, errno);
    if (const int error = write_all(fd.get(), text); error != 0) return report(path, error);
    // A delayed write error (a full disk on some file systems) shows only here.
    if (::close(fd.release()) != 0 && errno != EINTR) return report(path, errno);
    return true;
}

}  // namespace kvm
