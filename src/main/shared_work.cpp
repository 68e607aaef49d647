#include "main/shared_work.h"

#include "comm/device_profile.h"
#include "comm/gpio_chips.h"
#include "comm/net_info.h"
#include "comm/parallel_tasks.h"

#include <boost/json.hpp>

namespace kvm {

PageData read_page_data() {
    // The package listing goes on beside the sysfs reading and the network
    // inventory, so the reading waits for the slower of the two.
    PageData data;
    DeviceProfile profile;
    run_parallel(2, 2, [&](std::size_t part) {
        if (part == 0) {
            profile = get_device_profile();
        } else {
            data.gpiochips = get_gpiochips();
            data.nets = get_net_info();
        }
    });
    data.info = boost::json::serialize(profile);
    return data;
}

SharedWork::SharedWork(SharedRun<PageData>::Start start)
    : page_data(&read_page_data, start, {max_parallel_readings, reading_overdue}),
      // Generations share one output folder: never two at once.
      devdesc(&generate_devdesc_archive, start, {1, std::chrono::milliseconds::max()}) {}

SharedWork::SharedWork()
    : SharedWork([](std::function<void()> task) {
          task();
          return true;
      }) {}

void SharedWork::stop() const {
    page_data.stop();
    devdesc.stop();
}

}  // namespace kvm
