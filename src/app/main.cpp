// The supervisor: runs every instance of servers.yml behind one web front.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "app/shutdown.h"
#include "app/startup.h"
#include "platform/descriptors.h"
#include "platform/interrupt.h"
#include "util/log.h"

namespace {

namespace net = boost::asio;

// Start-up blocks one thread while it provisions (file copies, possibly an installation); the
// others keep the interrupt watcher, supervision, health polls and the front running.
unsigned IoThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

// The text of the exception being handled.
std::string CurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the context on this thread for the life of the process. An exception that escapes a
// handler is logged and the loop goes on: no single task may end the process.
void RunLoop(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      msup::log::Error("Unhandled exception in event loop", {{"error", CurrentException()}});
    }
  }
}

}  // namespace

int main() {
  using namespace msup;

  // Before anything opens a descriptor: a closed standard descriptor must not be taken by one
  // that children would then receive as their output.
  platform::EnsureStandardDescriptors();
  // Idle browser connections must not use up the descriptors that restarts need.
  if (auto raised = platform::RaiseOpenFileLimit(); !raised) {
    log::Warning("Could not raise the open file limit", {{"error", raised.error().message()}});
  }

  net::io_context ioc;
  // Lives until the process ends through _exit; never destroyed while other threads use it.
  static app::Instances instances;
  platform::WatchInterrupt(ioc, [] { app::ShutDownOnInterrupt(instances); });

  net::co_spawn(ioc, app::RunSupervisor(ioc.get_executor(), instances),
                [](std::exception_ptr crash) {
                  if (!crash) return;
                  try {
                    std::rethrow_exception(crash);
                  } catch (...) {
                    app::Fatal("Start-up failed", Error::Format("{}", CurrentException()));
                  }
                });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < IoThreads(); ++i) workers.emplace_back([&ioc] { RunLoop(ioc); });
  RunLoop(ioc);
  // Not reached: the process ends through Fatal or the interrupt watcher.
  for (auto& worker : workers) worker.join();
  return 1;
}
