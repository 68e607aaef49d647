/*
 * Each thread's contexts form a stack linked through outer_, so they must be destroyed on their
 * own thread, in reverse order of creation.
 */
#include "http/handler_context.h"

namespace kvm {
namespace {
thread_local HandlerContext* current_context = nullptr;
}  // namespace

HandlerContext::HandlerContext(std::optional<std::string> local_address)
    : local_address_(std::move(local_address)), outer_(current_context) {
    current_context = this;
}

HandlerContext::~HandlerContext() { current_context = outer_; }

HandlerContext* HandlerContext::current() { return current_context; }

}  // namespace kvm
