/*
 * Checks how resolve_static_path turns the encoded rest of a URL into a relative path or refuses
 * it, and how mime_type picks a content type from a file name. Both are called directly with
 * literal texts, so no files or folders are needed.
 */
#include "main/static_files.h"

#include <gtest/gtest.h>

namespace kvm {
namespace {

struct PathCase {
    const char* what;
    const char* encoded;
    // An empty string means the folder itself; nullopt means the path is refused.
    std::optional<std::string> expected;
};

TEST(ResolveStaticPath, NamesOnlyPathsInsideTheFolder) {
    // Checks must hold after decoding: %2E./x becomes ../x and is refused like the plain form. An
    // encoded slash is refused rather than treated as a separator.
    const std::vector<PathCase> cases = {
        {"folder itself", "", ""},
        {"folder with slash", "/", ""},
        {"plain file", "/Devdesc.zip", "Devdesc.zip"},
        {"nested file", "/devdescs/a.xml", "devdescs/a.xml"},
        {"percent-decoded blank", "/devdescs/a%20b.xml", "devdescs/a b.xml"},
        {"double slash collapses", "//devdescs//a.xml", "devdescs/a.xml"},
        {"non-ASCII kept", "/%E4%B8%AD.txt", "\xE4\xB8\xAD.txt"},
        {"dot-dot refused", "/../etc/passwd", std::nullopt},
        {"dot-dot deeper refused", "/devdescs/../../x", std::nullopt},
        {"encoded dot-dot refused", "/%2e%2e/x", std::nullopt},
        {"mixed-case encoded dots refused", "/%2E./x", std::nullopt},
        {"single dot refused", "/./x", std::nullopt},
        {"hidden file refused", "/.hidden", std::nullopt},
        {"hidden folder refused", "/.git/config", std::nullopt},
        {"encoded slash refused", "/a%2F..%2Fb", std::nullopt},
        {"backslash refused", "/..\\x", std::nullopt},
        {"encoded backslash refused", "/%5C..%5Cx", std::nullopt},
        {"NUL refused", "/a%00b", std::nullopt},
        {"truncated escape refused", "/a%2", std::nullopt},
        {"bad escape refused", "/a%zz", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_static_path(c.encoded), c.expected) << c.what;
}

TEST(MimeType, FollowsTheExtension) {
    EXPECT_EQ(mime_type("Devdesc.zip"), "application/zip");
    EXPECT_EQ(mime_type("a.devdesc.xml"), "application/xml");
    // Upper case must match too, and in the row above only the last extension, xml, counts.
    EXPECT_EQ(mime_type("INDEX.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("noextension"), "application/octet-stream");
    EXPECT_EQ(mime_type("a.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace kvm
