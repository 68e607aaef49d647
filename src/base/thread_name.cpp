#include "base/thread_name.h"

#include <pthread.h>
#include <string>

namespace kvm {

void name_thread(std::thread& thread, std::string_view name) {
    // A longer name is refused whole (ERANGE), so it is cut first.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(thread.native_handle(), cut.c_str());
}

}  // namespace kvm
