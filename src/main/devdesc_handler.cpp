#include "base/log.h"
#include "main/handlers.h"
#include "main/shared_work.h"

namespace kvm {

void do_devdesc(const Request&, const AppData& data, std::shared_ptr<Reply> reply) {
    log_out("do devdesc");
    // Downloads asked for while a generation runs share the next one; none
    // of them holds a handler thread while it waits.
    if (auto work = data.get<SharedWork>())
        work->devdesc.join(
            {[reply](const Answer& answer) { reply->send(answer); }, [reply] { return reply->wanted(); }});
}

}  // namespace kvm
