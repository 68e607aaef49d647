#include "http/request_intake.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kvm {

namespace {

// Held bytes beyond this capacity are given back once used: a connection
// that waits holds no more than a short head.
constexpr std::size_t held_capacity_kept = 256;

}  // namespace

// The rest of the head, then the body as far as it has come. Once the head
// is ready, the Site decides what becomes of the request before any of its
// body is read.
RequestIntake::Outcome RequestIntake::take(std::span<char> bytes, const Site& site) {
    held_.clear();
    if (held_.capacity() > held_capacity_kept) held_.shrink_to_fit();
    Outcome out;
    RequestReader::Step step = reader_.feed(bytes);
    std::size_t used = step.used;
    if (step.status == RequestReader::Status::head_ready) {
        Dispatch dispatch = site.dispatch(reader_.head());
        if (auto* now = std::get_if<Response>(&dispatch.outcome))
            return answer_at_head(std::move(*now), bytes.subspan(used));
        const auto& routed = std::get<Routed>(dispatch.outcome);
        route_ = routed.route;
        step = reader_.begin_body(routed.body);
        if (step.status == RequestReader::Status::more) {
            out.body_begun = true;
            reading_body_ = true;
            // The body is read once the client was told to send it.
            if (reader_.expects_continue()) {
                hold(bytes.subspan(used));
                out.next = Next::send_continue;
                return out;
            }
            step = reader_.feed(bytes.subspan(used));
            used += step.used;
        }
    }
    if (step.status == RequestReader::Status::refused) return refuse(step);
    hold(bytes.subspan(used));
    if (step.status == RequestReader::Status::body_done) out.next = Next::handle;
    return out;
}

// An answer decided with the head alone. A body the request announced is
// never read, so the connection ends with the answer; without one, the
// requests sent ahead are kept for their turn.
RequestIntake::Outcome RequestIntake::answer_at_head(Response res, std::span<char> rest) {
    Outcome out{Next::answer, false, std::move(res), reader_.head().method() == http::verb::head};
    if (!reader_.body_announced()) {
        hold(rest);
        return out;
    }
    if (auto* file = std::get_if<FileResponse>(&out.answer)) file->head.keep_alive(false);
    else std::get<http::response<http::string_body>>(out.answer).keep_alive(false);
    return out;
}

// A request the reader refused is answered in case the client can still
// understand an answer; the connection then closes either way.
RequestIntake::Outcome RequestIntake::refuse(const RequestReader::Step& step) {
    return {
        Next::answer, false,
        make_response(step.version, false,
                      {step.refusal, std::string(text_plain), std::string(http::obsolete_reason(step.refusal)) + "\n"}),
        false};
}

void RequestIntake::hold(std::span<char> rest) {
    if (!rest.empty()) held_.assign(rest.data(), rest.size());
}

std::size_t RequestIntake::read_size(std::size_t room) const {
    if (reading_body_ && reader_.length_left() > 0)
        return static_cast<std::size_t>(std::min<std::uint64_t>(reader_.length_left(), room));
    return head_read_size;
}

void RequestIntake::reset() {
    // An idle connection's reader holds nothing until the request's first
    // bytes come.
    reader_.reset();
    route_ = nullptr;
    reading_body_ = false;
}

}  // namespace kvm
