/*
 * Checks how a request path is decoded into a relative name, how such a name is opened beneath a
 * folder descriptor, and which MIME type a file name gets. The first and last are plain tables of
 * input and expected result. The opening test builds a real folder tree with links, runs each path
 * through both open_beneath and open_beneath_by_names, and compares what can be read from the
 * descriptors. What open_beneath can open depends on the kernel, so a probe picks the column it is
 * held to.
 */
#include "http/static_files.h"

#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kvm {
namespace {

struct PathCase {
    const char* what;
    const char* encoded;
    // nullopt means the path is refused; an empty string is a valid answer that names the folder
    // itself.
    std::optional<std::string> expected;
};

// Decoding must not create new separators: "/a%2F..%2Fb" is refused as a whole, while
// "/devdescs/a%20b.xml" simply gains a blank. Names that begin with a dot are refused in plain and
// in encoded form, and so is an escape that is cut short or not hexadecimal.
TEST(ResolveStaticPath, NamesOnlyPathsInsideTheFolder) {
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

// Whether this kernel (or emulator) has openat2; without it open_beneath
// opens name by name.
bool kernel_opens_beneath() {
    // Zeroed first, because openat2 rejects a nonzero mode when no file is being created.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    // Only ENOSYS counts as the call being absent; a failure with another errno still yields true.
    return fd >= 0 || errno != ENOSYS;
}

// Keeps a failed open (nullopt) apart from an empty file (""). Reading stops at end of file or at
// the first error, and the descriptor stays open for its owner to close.
std::optional<std::string> read_all(int fd) {
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A folder "root" with files, folders and links of every kind, and a file
// beside it that no path below root may reach.
class OpenBeneath : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvm-beneath-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Taken only after mkdtemp, which replaces the X's in pattern in place with the name it
        // created.
        base_ = pattern;
        namespace fs = std::filesystem;
        const fs::path root = base_ / "root";
        fs::create_directories(root / "sub");
        // Each ofstream is a temporary, so the file is flushed and closed by the end of its
        // statement, before a test reads it.
        std::ofstream(base_ / "outside.txt") << "outside";
        std::ofstream(root / "a.txt") << "a";
        std::ofstream(root / "sub/b.txt") << "b";
        fs::create_symlink("sub/b.txt", root / "rel-inside");
        // A relative target is resolved from the folder that holds the link: "../a.txt" in sub is
        // root/a.txt, while "../outside.txt" placed directly in root leaves it.
        fs::create_symlink("../a.txt", root / "sub/rel-up-inside");
        fs::create_symlink("sub", root / "rel-folder");
        fs::create_symlink(base_ / "outside.txt", root / "abs-outside");
        fs::create_symlink(root / "a.txt", root / "abs-inside");
        fs::create_symlink(base_, root / "abs-folder");
        fs::create_symlink("../outside.txt", root / "rel-out");
        fs::create_symlink("../../outside.txt", root / "sub/rel-out-deeper");
        fs::create_symlink("/proc/self/cwd", root / "magic");
        // An O_PATH descriptor cannot be read from, but it is enough as the starting point for
        // opening names relative to it.
        root_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        // remove_all deletes links themselves and not what they point to, so the targets outside
        // the tree are left alone. The error_code overload reports a failed removal without
        // throwing.
        std::filesystem::remove_all(base_, ignored);
    }

    std::filesystem::path base_;
    UniqueFd root_;
};

// What each path opens to: the kernel's resolution beneath the folder
// follows links that stay inside; the name-by-name walk follows none.
TEST_F(OpenBeneath, OpensOnlyWhatLiesBeneathTheFolder) {
    struct Case {
        const char* what;
        const char* rel;
        std::optional<std::string> beneath;   // openat2
        std::optional<std::string> by_names;  // name by name
    };
    const std::vector<Case> cases = {
        {"plain file", "a.txt", "a", "a"},
        {"nested file", "sub/b.txt", "b", "b"},
        {"missing file", "none.txt", std::nullopt, std::nullopt},
        {"relative link inside", "rel-inside", "b", std::nullopt},
        {"relative link up, still inside", "sub/rel-up-inside", "a", std::nullopt},
        {"relative link to a folder inside", "rel-folder/b.txt", "b", std::nullopt},
        {"dot-dot that stays inside", "sub/../a.txt", "a", std::nullopt},
        {"absolute link outside", "abs-outside", std::nullopt, std::nullopt},
        {"absolute link that ends inside", "abs-inside", std::nullopt, std::nullopt},
        {"absolute link to a folder", "abs-folder/outside.txt", std::nullopt, std::nullopt},
        {"relative link that climbs out", "rel-out", std::nullopt, std::nullopt},
        {"deeper relative link that climbs out", "sub/rel-out-deeper", std::nullopt, std::nullopt},
        {"magic link", "magic/root/a.txt", std::nullopt, std::nullopt},
        {"dot-dot out", "../outside.txt", std::nullopt, std::nullopt},
        {"dot-dot out from below", "sub/../../outside.txt", std::nullopt, std::nullopt},
    };
    const bool has_openat2 = kernel_opens_beneath();
    for (const auto& c : cases) {
        // The walk by names is called directly, so it is checked on kernels that have openat2 as
        // well.
        UniqueFd walked(open_beneath_by_names(root_.get(), c.rel, O_RDONLY));
        EXPECT_EQ(read_all(walked.get()), c.by_names) << "by names: " << c.what;
        UniqueFd opened(open_beneath(root_.get(), c.rel, O_RDONLY));
        EXPECT_EQ(read_all(opened.get()), has_openat2 ? c.beneath : c.by_names) << c.what;
    }
    // The folder itself, as "" and as a folder.
    for (auto open : {&open_beneath, &open_beneath_by_names}) {
        // Here open is the loop's function pointer, which hides the system call of that name.
        UniqueFd folder(open(root_.get(), "", O_RDONLY | O_DIRECTORY));
        EXPECT_TRUE(folder);
    }
}

// "a.devdesc.xml" must get the type of its last extension, and "INDEX.HTML" shows that case does
// not matter. A missing or unlisted extension falls back to application/octet-stream.
TEST(MimeType, FollowsTheExtension) {
    EXPECT_EQ(mime_type("Devdesc.zip"), "application/zip");
    EXPECT_EQ(mime_type("a.devdesc.xml"), "application/xml");
    EXPECT_EQ(mime_type("INDEX.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("noextension"), "application/octet-stream");
    EXPECT_EQ(mime_type("a.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace kvm
