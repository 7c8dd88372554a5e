/*
 * Fills in the callables through which a tunnel run reaches the system: TUN creation, sockets,
 * boot clock and sleep. The network members stay empty here and are completed at the start of each
 * run.
 */
#include "tunnelservice/runner_options.h"

#include <time.h>

#include <thread>

#include "conn/linux_bind.h"
#include "tun/linux_tun.h"

namespace tavrio::tunnelservice {

RunnerOptions DefaultRunnerOptions() {
  RunnerOptions o;
  o.createTun = [](const std::string& name, int mtu) -> Result<std::shared_ptr<tun::Device>> {
    tun::CreateOptions c;
    c.name = name;
    c.mtu = mtu;
    auto d = tun::CreateTUN(c);
    if (!d) return d.error();
    return std::shared_ptr<tun::Device>(std::move(*d));
  };
  o.newBind = [] { return std::shared_ptr<conn::Bind>(conn::NewLinuxBind()); };
  o.uptime = [] {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Whole milliseconds, rounded down: 3 s and 250,999,999 ns give 3250.
    return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  };
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return o;
}

}  // namespace tavrio::tunnelservice
