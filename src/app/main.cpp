// The supervisor: runs every instance of servers.yml behind one web front.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <string>

#include "app/log_file.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/supervisor.h"
#include "app/threads.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/interrupt.h"
#include "platform/service.h"
#include "platform/service_manager.h"
#include "platform/this_process.h"
#include "util/error.h"
#include "util/log.h"
#include "util/run_loop.h"

namespace {

namespace net = boost::asio;

constexpr const char* kLoopFailure = "Unhandled exception in event loop";

// The event loop, whose pending tasks can be destroyed before the loop itself: once its threads
// have returned, while what those tasks refer to still exists.
class EventLoop : public net::io_context {
 public:
  using net::io_context::io_context;
  // Destroys every task that has not finished (the io_context's own first step on destruction).
  // Call only when no thread runs the loop.
  void DestroyPendingTasks() { shutdown(); }
};

// The whole run, from a console or as a service; returns the exit status.
int Run() {
  using namespace msup;

  // Before anything opens a descriptor: a closed standard descriptor must not be taken by one
  // that children would then receive as their output.
  platform::EnsureStandardDescriptors();
  // Before any other thread runs: it takes NOTIFY_SOCKET out of the environment.
  platform::ServiceManager service = platform::ServiceManager::FromEnvironment();
  // Before anything is logged or any instance starts (Windows: a hidden console of its own when
  // started without one; log lines as UTF-16 on a console).
  platform::PrepareConsole();
  // A service has no console to show its log: the log file keeps it from the first line on.
  if (platform::RunningAsService()) app::UseLogFile({}, true);
  // Idle browser connections must not use up the descriptors that restarts need.
  if (auto raised = platform::RaiseOpenFileLimit(); !raised) {
    log::Warning("Could not raise the open file limit", {{"error", raised.error().message()}});
  }

  // The threads, as app/threads.h decides them: this one runs the supervision loop.
  const app::ThreadPlan threads = app::PlanThreads(platform::UsableCores());
  // Destroyed in the reverse order: the supervisor first (its instances' processes and
  // hand-overs belong to the loop, which must still exist then), the loop last.
  EventLoop ioc(1);
  net::thread_pool blocking(1);
  app::Supervisor supervisor;
  supervisor.service = std::move(service);
  app::RunEnd end(ioc);
  auto control = net::make_strand(ioc);
  // The loop runs until the run ends, also when it has nothing to do for a moment.
  auto work = net::make_work_guard(ioc);

  // Console events seen so far; counted on the strand.
  int interrupts = 0;
  platform::WatchInterrupt(
      control, supervisor.stopping,
      [&supervisor, &end, &interrupts, control](platform::ConsoleEvent event) {
        if (interrupts++ > 0) {
          app::EndOnSecondInterrupt(supervisor, end);
          return;
        }
        net::co_spawn(
            control, app::ShutDownOnInterrupt(supervisor, event, end),
            [&end](std::exception_ptr failure) {
              if (failure) {
                try {
                  std::rethrow_exception(failure);
                } catch (...) {
                  log::Error("Shutdown failed", {{"error", msup::CurrentExceptionText()}});
                }
              }
              end.Finish(0);
            });
      });

  net::co_spawn(
      control,
      app::RunSupervisor(supervisor, {control, ioc.get_executor(), blocking.executor()}, threads),
      [&end](std::exception_ptr crash, std::optional<int> status) {
        if (crash) {
          try {
            std::rethrow_exception(crash);
          } catch (...) {
            status =
                app::Fatal("Start-up failed", Error::Format("{}", msup::CurrentExceptionText()));
          }
        }
        if (status) end.Finish(*status);
      });

  RunLoop(ioc, kLoopFailure);

  // The run has ended and no thread runs the loop. What is still pending (start-up waiting for a
  // health check, the front and its connections, supervision waiting for processes, the groups
  // watchers) is destroyed now, while the supervisor it refers to still exists; then the
  // supervisor, which on Windows ends every instance still running (each in its job object).
  blocking.join();
  work.reset();
  ioc.DestroyPendingTasks();
  return end.Status();
}

}  // namespace

int main() {
  // Started by the service control manager, the program runs as its service; from a console or
  // by a double-click, as itself.
  if (auto status = msup::platform::RunAsServiceIfStarted(Run)) return *status;
  return Run();
}
