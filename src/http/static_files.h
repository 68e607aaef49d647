#pragma once
// The static file service that publishes the folder ./static under /static.
#include "http/http_types.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

/// Turns the path of a request below the static prefix (still percent-encoded,
/// query removed, e.g. "devdescs/a%20b.xml") into the relative path it names
/// inside the folder ("devdescs/a b.xml"; "" for the folder itself).
/// Refuses (nullopt) every path that could name something outside the folder
/// or hidden in it: a segment that begins with "." (which covers ".."), a
/// decoded "/" or "\" inside a segment, NUL, and malformed percent escapes.
std::optional<std::string> resolve_static_path(std::string_view encoded_rel);

/// Content type guessed from the file-name extension.
std::string_view mime_type(std::string_view file_name);

/// Opens `rel` (a path that resolve_static_path gave) relative to the folder
/// `root_fd` with the open `flags`, never outside it: the kernel resolves the
/// whole path beneath the folder in one step, follows a symbolic link only
/// while it stays beneath, refuses one that names an absolute path and every
/// "magic" link of /proc. Where the kernel has no such open (an emulator),
/// the path is walked one name at a time and no symbolic link is followed.
/// -1, with errno set, when it can't be opened or would leave the folder.
int open_beneath(int root_fd, const std::string& rel, int flags);

/// What open_beneath does where the kernel has no openat2: opens `rel` one
/// name at a time, each relative to the folder opened before it and with
/// O_NOFOLLOW, so that no symbolic link is followed and a name swapped for
/// one meanwhile is refused; a ".." name is refused too.
int open_beneath_by_names(int root_fd, const std::string& rel, int flags);

/// Serves the files and directory listings of one folder under a URL prefix.
/// GET and HEAD only; files carry ETag, Last-Modified and Cache-Control
/// no-cache (a regenerated archive must never come from a browser cache),
/// conditional GET answers 304 and a single byte range 206/416. A file's body
/// is sent from the open file (FileResponse), never read into memory. Paths
/// are resolved by the kernel beneath the folder in one step (openat2): a
/// symbolic link is followed only while it stays inside the folder, and one
/// that names an absolute path is not followed at all.
class StaticFiles {
public:
    /// `folder` is made absolute now, relative to the current directory.
    StaticFiles(std::string prefix, const std::filesystem::path& folder);

    /// Whether the request path (no query) belongs to this service: the prefix
    /// itself or anything below "prefix/".
    bool covers(std::string_view path) const;

    /// Answers a request whose path `covers` accepted.
    Response serve(const RequestHead& req, std::string_view path) const;

private:
    http::response<http::string_body> listing(const RequestHead& req, int root_fd, UniqueFd dir,
                                              const std::string& rel) const;
    Response file(const RequestHead& req, UniqueFd fd, const struct stat& st, const std::string& name) const;

    std::string prefix_;
    std::string root_;  // absolute, no trailing slash
};

}  // namespace kvm
