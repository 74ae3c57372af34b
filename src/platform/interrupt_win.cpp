// The console interrupt on Windows: Ctrl+C, Ctrl+Break and closing the console window. Windows
// runs the console handler on a thread of its own; the handler hands the event to the executor.
// For a closed window the process ends as soon as the handler returns, so the handler waits
// there until the executor has run the shutdown.

#include <windows.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/interrupt.h"

namespace msup::platform {
namespace {

namespace net = boost::asio;

// One subscription: its handler runs once, on its executor.
struct Watch {
  net::any_io_executor executor;
  std::function<void()> on_event;
  bool alive = true;  // false once the executor's context is shutting down
  bool fired = false;
  bool done = false;  // the handler has run, or never will
};

// Every subscription of the process. The console handler may run at any moment until the
// process ends, so this lives as long as the process.
struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Watch>> watches;  // Guarded by mu.
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Ends the subscriptions of one execution context when it shuts down, before the executors
// they hold become invalid.
class WatchService : public net::execution_context::service {
 public:
  using key_type = WatchService;
  static inline net::execution_context::id id;

  explicit WatchService(net::execution_context& context) : service(context) {}

  void Add(std::shared_ptr<Watch> watch) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mu);
    registry.watches.push_back(watch);
    mine_.push_back(std::move(watch));
  }

 private:
  void shutdown() override {
    Registry& registry = TheRegistry();
    std::vector<std::shared_ptr<Watch>> ended;
    {
      std::lock_guard lock(registry.mu);
      for (auto& watch : mine_) {
        watch->alive = false;
        watch->done = true;
        std::erase(registry.watches, watch);
      }
      ended.swap(mine_);
    }
    registry.changed.notify_all();
    // Executors and handlers are released outside the lock.
    for (auto& watch : ended) {
      watch->executor = {};
      watch->on_event = nullptr;
    }
  }

  std::vector<std::shared_ptr<Watch>> mine_;  // Guarded by the registry's mutex.
};

void Run(const std::shared_ptr<Watch>& watch) {
  std::function<void()> handler;
  {
    std::lock_guard lock(TheRegistry().mu);
    if (watch->alive) handler = watch->on_event;
  }
  if (handler) handler();
  {
    std::lock_guard lock(TheRegistry().mu);
    watch->done = true;
  }
  TheRegistry().changed.notify_all();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mu);
  // Without a subscription the next handler (by default: end the process) decides.
  if (registry.watches.empty()) return FALSE;
  for (auto& watch : registry.watches) {
    if (watch->fired) continue;
    watch->fired = true;
    net::post(watch->executor, [watch] { Run(watch); });
  }
  if (event == CTRL_CLOSE_EVENT) {
    // Windows ends the process when this returns (or a few seconds later in any case).
    registry.changed.wait(lock, [&registry] {
      for (auto& watch : registry.watches) {
        if (!watch->done) return false;
      }
      return true;
    });
  }
  return TRUE;
}

void Subscribe(net::any_io_executor executor, std::function<void()> on_event) {
  static const bool installed = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  (void)installed;
  auto watch = std::make_shared<Watch>();
  watch->executor = executor;
  watch->on_event = std::move(on_event);
  net::execution_context& context = net::query(executor, net::execution::context);
  net::use_service<WatchService>(context).Add(std::move(watch));
}

}  // namespace

void WatchInterrupt(boost::asio::any_io_executor executor, std::function<void()> on_interrupt) {
  Subscribe(std::move(executor), std::move(on_interrupt));
}

// Windows asks a console program to end only through these console events.
void WatchInterruptOrTermination(boost::asio::any_io_executor executor,
                                 std::function<void()> on_stop) {
  Subscribe(std::move(executor), std::move(on_stop));
}

}  // namespace msup::platform
