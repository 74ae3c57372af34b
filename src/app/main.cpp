// The supervisor: runs every instance of servers.yml behind one web front.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "app/shutdown.h"
#include "app/startup.h"
#include "app/supervisor.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/interrupt.h"
#include "platform/this_process.h"
#include "util/log.h"

namespace {

namespace net = boost::asio;

// The event loop runs on one thread per core it may use; blocking work has a thread of its own.
unsigned IoThreads() { return msup::platform::UsableCores(); }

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
  // Before anything is logged or any instance starts (Windows: a hidden console of its own when
  // started without one; log lines as UTF-16 on a console).
  platform::PrepareConsole();
  // Idle browser connections must not use up the descriptors that restarts need.
  if (auto raised = platform::RaiseOpenFileLimit(); !raised) {
    log::Warning("Could not raise the open file limit", {{"error", raised.error().message()}});
  }

  // Declared before the contexts, so that tasks still queued on them when they are destroyed
  // never outlive what they refer to.
  app::Supervisor supervisor;
  net::io_context ioc;
  net::thread_pool blocking(1);
  auto control = net::make_strand(ioc);
  platform::WatchInterrupt(control, [&supervisor] { app::ShutDownOnInterrupt(supervisor); });

  net::co_spawn(control,
                app::RunSupervisor(supervisor, {control, ioc.get_executor(), blocking.executor()}),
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
