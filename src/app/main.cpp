// The supervisor: runs every instance of servers.yml behind one web front.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "app/shutdown.h"
#include "app/startup.h"
#include "platform/interrupt.h"

namespace {

// Start-up blocks one thread while it provisions (file copies, possibly an installation); the
// others keep the interrupt watcher, supervision, health polls and the front running.
unsigned IoThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

int main() {
  namespace net = boost::asio;
  using namespace msup;

  net::io_context ioc;
  // Lives until the process ends through _exit; never destroyed while other threads use it.
  static app::Instances instances;
  platform::WatchInterrupt(ioc, [] { app::ShutDownOnInterrupt(instances); });

  net::co_spawn(ioc, app::RunSupervisor(ioc.get_executor(), instances),
                [](std::exception_ptr crash) {
                  if (!crash) return;
                  try {
                    std::rethrow_exception(crash);
                  } catch (const std::exception& e) {
                    app::Fatal("Start-up failed", Error::Format("{}", e.what()));
                  }
                });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < IoThreads(); ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  // Not reached: the process ends through Fatal or the interrupt watcher.
  for (auto& worker : workers) worker.join();
  return 1;
}
