#pragma once
// The write side of a connection. Internal to the HTTP engine.
#include "http/http_types.h"

#include <memory>

namespace kvm {

class Connection;

/// Writes a connection's answers: those held in memory, files, and the
/// interim 100 (Continue). Most answers leave in one send at once; what the
/// socket does not take is written as it drains, each step within the
/// connection's time for a transfer. Once an answer has left, the
/// connection reads its next request or closes.
class AnswerWriter {
public:
    explicit AnswerWriter(Connection& connection) : connection_(connection) {}

    /// Writes `res` in reply to a request; to HEAD (`head`) without its body.
    void answer(Response res, bool head);
    void answer(http::response<http::string_body> res, bool head);
    void answer(FileResponse res, bool head);

    /// Tells a client that waits for it to send its body (in HTTP
    /// `version`), then has the connection read the body.
    void send_continue(unsigned version);

private:
    struct OutgoingFile;

    void write(http::response<http::string_body> res);
    void send_file(const std::shared_ptr<OutgoingFile>& out);

    Connection& connection_;
};

}  // namespace kvm
