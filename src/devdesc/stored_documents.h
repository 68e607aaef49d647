#pragma once
// The two constant documents the generator writes unchanged in content: the
// GPIO device description and the EtherCAT slave information file, compiled
// into the program as stored.
#include <string>
#include <string_view>

namespace kvm {

/// The GPIO device description as stored (UTF-8 with byte-order mark, CRLF line ends).
std::string_view gpio_devdesc_document();

/// The EtherCAT slave information file as stored (CRLF line ends, tab indentation).
std::string_view ethercat_slave_document();

/// Reads `document` into a tree and writes it out again to the file `path`, so
/// the file has the normalised layout of the XML writer (no byte-order mark, LF
/// line ends, two blanks per level). A text that cannot be read or written to
/// text gives no file and no message; a failing file write prints
/// "Failed to write devdesc file for {path}: {error}". The caller learns nothing
/// either way: these files never decide the outcome of a generation run.
void write_stored_document(std::string_view document, const std::string& path);

}  // namespace kvm
