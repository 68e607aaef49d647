#include "comm/log.h"
#include "comm/log_value.h"
#include "comm/subprocess.h"
#include "comm/utf8.h"
#include "devdesc/generation_driver.h"
#include "fixed_values.h"
#include "main/handlers.h"

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kvm {
namespace {

// One generation and packing at a time, across all workers: two overlapping
// requests would otherwise delete or rewrite files the other is packing and
// leave a mixed or truncated archive.
std::mutex devdesc_mutex;

}  // namespace

Answer do_devdesc(const Request&, const AppData&) {
    log_out("do devdesc");
    std::lock_guard lock(devdesc_mutex);

    ::unlink(std::string(devdesc_archive).c_str());
    if (!create_devdesc_files()) {
        log_err("[Error] create devdesc files failed");
        return {http::status::internal_server_error, std::nullopt, "Create devdesc files failed"};
    }

    // The one command run through a shell: it expands the pattern to the
    // folder's .xml files. Nothing in it comes from outside.
    std::string command = "zip -j " + std::string(devdesc_archive) + " " + std::string(devdesc_folder) + "*.xml";
    auto outcome = run_process("sh", {"-c", command});
    if (!outcome) {
        log_err("[Error] zip devdesc files failed");
        return {http::status::internal_server_error, std::nullopt, "Zip devdesc files failed"};
    }
    if (!outcome->succeeded()) {
        log_err("[Error] zip devdesc files failed: " + log_message(utf8_lossy(outcome->err)));
        return {http::status::internal_server_error, std::nullopt, "Zip devdesc files failed"};
    }

    struct stat st {};
    if (::stat(std::string(devdesc_archive).c_str(), &st) != 0)
        return {http::status::ok, std::nullopt, "device_file_err1"};
    return {http::status::ok, std::nullopt, std::string(devdesc_archive_url)};
}

}  // namespace kvm
