#include "main/devdesc_archive.h"

#include "base/log.h"
#include "base/log_value.h"
#include "base/utf8.h"
#include "comm/subprocess.h"
#include "devdesc/generation_driver.h"
#include "fixed_values.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace kvm {
namespace {

namespace fs = std::filesystem;

// The folder the archive is built in, emptied when a run starts (a run that
// was killed may have left a partial archive or zip's temporary files there)
// and removed when it ends, whatever the outcome.
class PackFolder {
public:
    PackFolder() { remove(); }
    ~PackFolder() { remove(); }
    PackFolder(const PackFolder&) = delete;
    PackFolder& operator=(const PackFolder&) = delete;

    /// Creates the empty folder; the reason when it cannot be had.
    std::string make() {
        std::error_code ec;
        if (fs::create_directory(devdesc_pack_folder, ec)) return {};
        return "cannot create " + std::string(devdesc_pack_folder) + ": " +
               (ec ? ec.message() : "an old one could not be removed");
    }

private:
    static void remove() {
        std::error_code ec;
        fs::remove_all(devdesc_pack_folder, ec);
    }
};

// A failed run leaves no archive behind, so that nobody downloads one that
// is older than what was last asked for.
Answer failed(const char* body) {
    ::unlink(std::string(devdesc_archive).c_str());
    return {http::status::internal_server_error, std::nullopt, body};
}

}  // namespace

Answer generate_devdesc_archive() {
    PackFolder pack;

    if (!create_devdesc_files()) {
        log_err("[Error] create devdesc files failed");
        return failed("Create devdesc files failed");
    }

    if (std::string trouble = pack.make(); !trouble.empty()) {
        log_err("[Error] zip devdesc files failed: " + trouble);
        return failed("Zip devdesc files failed");
    }
    // The one command run through a shell: it expands the pattern to the
    // folder's .xml files. Nothing in it comes from outside.
    std::string command = "zip -j " + std::string(devdesc_pack_archive) + " " + std::string(devdesc_folder) + "*.xml";
    auto outcome = run_process("sh", {"-c", command});
    if (!outcome) {
        log_err("[Error] zip devdesc files failed: " + outcome.error().reason);
        return failed("Zip devdesc files failed");
    }
    if (!outcome->succeeded()) {
        // zip writes some of its errors ("Nothing to do!") to standard output.
        const std::string& message = outcome->err.empty() ? outcome->out : outcome->err;
        log_err("[Error] zip devdesc files failed: " + log_message(utf8_lossy(message)));
        return failed("Zip devdesc files failed");
    }

    // The finished archive replaces the old one in one step: a download that
    // has opened the old file reads it whole, every later one gets the new.
    if (::rename(std::string(devdesc_pack_archive).c_str(), std::string(devdesc_archive).c_str()) != 0) {
        const int error = errno;
        ::unlink(std::string(devdesc_archive).c_str());
        if (error != ENOENT) {
            log_err("[Error] zip devdesc files failed: cannot move the archive into place: " +
                    std::generic_category().message(error));
            return failed("Zip devdesc files failed");
        }
    }
    struct stat st {};
    // "device_file_err1" and the archive's URL are compared literally by the
    // page script (templates/index.html): change both together.
    if (::stat(std::string(devdesc_archive).c_str(), &st) != 0)
        return {http::status::ok, std::nullopt, "device_file_err1"};
    return {http::status::ok, std::nullopt, std::string(devdesc_archive_url)};
}

}  // namespace kvm
