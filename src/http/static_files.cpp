#include "http/static_files.h"

#include "base/ascii_text.h"
#include "base/utf8.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvm {
namespace {

// Failures that say nothing about the file: the process or the system is out
// of descriptors or memory for a moment. The file may well be there.
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Seconds after which a client refused for want of resources may try again.
constexpr int retry_after_seconds = 5;

http::response<http::string_body> unavailable(const RequestHead& req) {
    auto res =
        make_response(req, {http::status::service_unavailable, std::string(text_plain), "Service unavailable\n"});
    res.set(http::field::retry_after, std::to_string(retry_after_seconds));
    return res;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Percent-encodes everything but the unreserved characters, so a listed name
// always makes a link to itself.
std::string url_encode(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
    std::tm tm{};
    std::string str(s);
    const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

std::string make_etag(const struct stat& st) {
    char buf[64];
    auto mtime_ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", mtime_ns, static_cast<unsigned long long>(st.st_size));
    return buf;
}

// Whether an If-None-Match list names `etag` (weak comparison, "*" matches).
bool etag_listed(std::string_view list, std::string_view etag) {
    bool listed = false;
    for_each_piece(list, ',', [&](std::string_view item) {
        item = trim_blanks(item);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == etag) listed = true;
    });
    return listed;
}

struct ByteRange {
    std::uint64_t first, last;  // inclusive
};
enum class RangeKind { none, single, unsatisfiable };

// Reads a Range header for a file of `size` bytes. Several ranges, other
// units and malformed text are ignored (the whole file is sent), which HTTP
// allows; only one well-formed byte range is honoured.
RangeKind parse_range(std::string_view h, std::uint64_t size, ByteRange& r) {
    if (!h.starts_with("bytes=")) return RangeKind::none;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return RangeKind::none;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return RangeKind::none;
    std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {  // suffix range: the last y bytes
        if (!parse_decimal(b, y)) return RangeKind::none;
        if (y == 0 || size == 0) return RangeKind::unsatisfiable;
        r = {size > y ? size - y : 0, size - 1};
        return RangeKind::single;
    }
    if (!parse_decimal(a, x)) return RangeKind::none;
    if (b.empty()) {
        y = size ? size - 1 : 0;
    } else if (!parse_decimal(b, y) || y < x) {
        return RangeKind::none;
    }
    if (x >= size) return RangeKind::unsatisfiable;
    r = {x, std::min(y, size - 1)};
    return RangeKind::single;
}

}  // namespace

int open_beneath(int root_fd, const std::string& rel, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root_fd, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == ENOSYS) return open_beneath_by_names(root_fd, rel, flags);
        // EAGAIN: a rename elsewhere in the tree raced the lookup, and the
        // kernel asks to try again rather than risk a wrong answer.
        if (errno != EAGAIN) return -1;
    }
    return -1;
}

int open_beneath_by_names(int root_fd, const std::string& rel, int flags) {
    int dir = root_fd;
    UniqueFd held;
    std::size_t start = 0;
    for (;;) {
        const auto end = rel.find('/', start);
        const std::string name = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        const char* step = name.empty() ? "." : name.c_str();
        if (end == std::string::npos) return ::openat(dir, step, flags | O_NOFOLLOW | O_CLOEXEC);
        held.reset(::openat(dir, step, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held) return -1;
        dir = held.get();
        start = end + 1;
    }
}

std::optional<std::string> resolve_static_path(std::string_view encoded) {
    std::string rel;
    bool refused = false;
    // Split first, then decode each segment: an encoded "/" stays inside its
    // segment, where it is refused, and never splits one.
    for_each_piece(encoded, '/', [&](std::string_view piece) {
        if (refused || piece.empty()) return;  // "a//b" and a trailing "/" name the same thing
        const auto escaped = boost::urls::make_pct_string_view(piece);
        if (!escaped) {  // a "%" without two hex digits after it
            refused = true;
            return;
        }
        const boost::urls::decode_view decoded = **escaped;
        const std::string segment(decoded.begin(), decoded.end());
        if (segment.front() == '.' || segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            refused = true;
            return;
        }
        if (!rel.empty()) rel += '/';
        rel += segment;
    });
    if (refused) return std::nullopt;
    return rel;
}

std::string_view mime_type(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = ascii_lower(name.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"xsd", "application/xml"},
        {"txt", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tar", "application/x-tar"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"bmp", "image/bmp"},
        {"webp", "image/webp"},
        {"wasm", "application/wasm"},
        {"woff2", "font/woff2"},
    };
    for (const auto& [e, type] : table)
        if (e == ext) return type;
    return "application/octet-stream";
}

StaticFiles::StaticFiles(std::string prefix, const std::filesystem::path& folder) : prefix_(std::move(prefix)) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec).lexically_normal();
    root_ = ec ? folder.string() : abs.string();
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool StaticFiles::covers(std::string_view path) const {
    if (!path.starts_with(prefix_)) return false;
    return path.size() == prefix_.size() || path[prefix_.size()] == '/';
}

Response StaticFiles::serve(const RequestHead& req, std::string_view path) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res =
            make_response(req, {http::status::method_not_allowed, std::string(text_plain), "Method not allowed\n"});
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    auto rel = resolve_static_path(path.substr(prefix_.size()));
    if (!rel) return not_found(req);

    // The folder itself may be reached through a link; below it, only the
    // kernel's resolution beneath it counts.
    UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd fd(root ? open_beneath(root.get(), *rel, O_RDONLY | O_NOCTTY | O_NONBLOCK) : -1);
    if (!fd && out_of_resources(errno)) return unavailable(req);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return not_found(req);
    if (S_ISDIR(st.st_mode)) return listing(req, root.get(), std::move(fd), *rel);
    // The folder itself must be a folder (a file may stand in its place when
    // it could not be created).
    if (!S_ISREG(st.st_mode) || rel->empty()) return not_found(req);
    auto slash = rel->rfind('/');
    return file(req, std::move(fd), st, slash == std::string::npos ? *rel : rel->substr(slash + 1));
}

http::response<http::string_body> StaticFiles::listing(const RequestHead& req, int root_fd, UniqueFd dir,
                                                       const std::string& rel) const {
    std::vector<std::pair<std::string, bool>> entries;  // name, is directory
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dir.get()), &::closedir);
    if (!d && out_of_resources(errno)) return unavailable(req);
    if (!d) return not_found(req);
    dir.release();  // closedir closes it
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name.empty() || name.front() == '.') continue;  // hidden entries are never published
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            // A link is listed as a folder only when it leads to one inside
            // the folder, the way a request for it would be resolved.
            UniqueFd target(open_beneath(root_fd, rel.empty() ? name : rel + "/" + name, O_PATH));
            struct stat st {};
            is_dir = target && ::fstat(target.get(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(std::move(name), is_dir);
    }
    std::sort(entries.begin(), entries.end());

    std::string base = prefix_ + "/";
    for (std::size_t start = 0; start < rel.size();) {
        auto end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        base += url_encode(std::string_view(rel).substr(start, end - start)) + "/";
        start = end + 1;
    }
    // The page declares UTF-8, and file names are bytes: a name that is not
    // UTF-8 is shown with U+FFFD in its place and linked by its bytes.
    std::string title = html_escape(utf8_lossy(prefix_ + "/" + rel + (rel.empty() ? "" : "/")));
    std::string body;
    body.reserve(256 + entries.size() * 96);
    body += "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Index of ";
    body += title;
    body += "</title></head>\n<body>\n<h1>Index of ";
    body += title;
    body += "</h1>\n<ul>\n";
    if (!rel.empty()) body += "<li><a href=\"../\">../</a></li>\n";
    for (const auto& [name, is_dir] : entries) {
        std::string shown = html_escape(utf8_lossy(name)) + (is_dir ? "/" : "");
        body += "<li><a href=\"";
        body += base;
        body += url_encode(name);
        if (is_dir) body += '/';
        body += "\">";
        body += shown;
        body += "</a></li>\n";
    }
    body += "</ul>\n</body>\n</html>\n";

    // The server drops the body for HEAD, keeping Content-Length.
    auto res = make_response(req, {http::status::ok, std::string(text_html), std::move(body)});
    res.set(http::field::cache_control, "no-cache");
    return res;
}

Response StaticFiles::file(const RequestHead& req, UniqueFd fd, const struct stat& st, const std::string& name) const {
    const std::string etag = make_etag(st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(keep_alive(req));
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, http_date(st.st_mtim.tv_sec));
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::accept_ranges, "bytes");

    bool not_modified = false;
    if (auto inm = req.find(http::field::if_none_match); inm != req.end()) {
        not_modified = etag_listed(inm->value(), etag);
    } else if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
        auto t = parse_http_date(ims->value());
        not_modified = t && st.st_mtim.tv_sec <= *t;
    }
    if (not_modified) {
        res.result(http::status::not_modified);
        return res;
    }
    res.set(http::field::content_type, mime_type(name));

    std::uint64_t offset = 0, length = size;
    if (auto range = req.find(http::field::range); range != req.end()) {
        // If-Range names the version the client holds; any other version gets the whole file.
        auto if_range = req.find(http::field::if_range);
        if (if_range == req.end() || if_range->value() == etag) {
            ByteRange r{};
            switch (parse_range(range->value(), size, r)) {
                case RangeKind::none: break;
                case RangeKind::unsatisfiable:
                    res.result(http::status::range_not_satisfiable);
                    res.set(http::field::content_range, "bytes */" + std::to_string(size));
                    res.erase(http::field::content_type);
                    res.content_length(0);
                    return res;
                case RangeKind::single:
                    res.result(http::status::partial_content);
                    res.set(http::field::content_range, "bytes " + std::to_string(r.first) + "-" +
                                                            std::to_string(r.last) + "/" + std::to_string(size));
                    offset = r.first;
                    length = r.last - r.first + 1;
                    break;
            }
        }
    }
    res.content_length(length);
    if (length == 0) return res;
    return FileResponse{http::response<http::empty_body>(std::move(res.base())), std::move(fd), offset, length};
}

}  // namespace kvm
