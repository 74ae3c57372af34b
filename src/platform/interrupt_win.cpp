// The console interrupt on Windows: Ctrl+C, Ctrl+Break and closing the console window. Windows
// runs the console handler on a thread of its own; the handler sets the subscribers' stop flags
// there and then hands the event to their executors. For a closed window the process ends as
// soon as the handler returns, so the handler never returns then: the program ends when its own
// shutdown returns from main, or Windows ends it about 5 s after the event.

#include <windows.h>

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/interrupt.h"
#include "platform/win_util.h"

namespace msup::platform {
namespace {

namespace net = boost::asio;

// One subscription: its handler runs on its executor for each event, or for the first only.
struct Watch {
  net::any_io_executor executor;
  std::function<void(ConsoleEvent)> on_event;
  std::atomic<bool>* stopping = nullptr;  // set on the console handler's thread; may be null
  bool alive = true;                      // false once the executor's context is shutting down
  bool once = false;                      // only the first event is handed on
  bool fired = false;
};

// Every subscription of the process. The console handler may run at any moment until the
// process ends, so this lives as long as the process.
struct Registry {
  std::mutex mu;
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
        std::erase(registry.watches, watch);
      }
      ended.swap(mine_);
    }
    // Executors and handlers are released outside the lock.
    for (auto& watch : ended) {
      watch->executor = {};
      watch->on_event = nullptr;
    }
  }

  std::vector<std::shared_ptr<Watch>> mine_;  // Guarded by the registry's mutex.
};

void Run(const std::shared_ptr<Watch>& watch, ConsoleEvent event) {
  std::function<void(ConsoleEvent)> handler;
  {
    std::lock_guard lock(TheRegistry().mu);
    if (watch->alive) handler = watch->on_event;
  }
  if (handler) handler(event);
}

// Passes `kind` to every subscription; false when there is none.
bool Deliver(ConsoleEvent kind) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mu);
  if (registry.watches.empty()) return false;
  // Before anything else: Ctrl+Break and closing the window reach the instances too, which may
  // end before the executor runs the handler; their supervision must see the stop by then.
  for (auto& watch : registry.watches) {
    if (watch->stopping) watch->stopping->store(true);
  }
  for (auto& watch : registry.watches) {
    if (watch->once && watch->fired) continue;
    watch->fired = true;
    net::post(watch->executor, [watch, kind] { Run(watch, kind); });
  }
  return true;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  // A user logging off: a service (and whatever runs on its console) goes on, and an
  // interactive program is ended by the logoff itself, not by this event.
  if (event == CTRL_LOGOFF_EVENT) return TRUE;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  const ConsoleEvent kind =
      event == CTRL_CLOSE_EVENT ? ConsoleEvent::kClose : ConsoleEvent::kInterrupt;
  // Without a subscription the next handler (by default: end the process) decides.
  if (!Deliver(kind)) return FALSE;
  if (kind == ConsoleEvent::kClose) {
    // Returning would end the process at once, cutting its shutdown short. It ends when main
    // returns, or when Windows ends it about 5 s after the event, whatever this thread does.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

void Subscribe(net::any_io_executor executor, std::atomic<bool>* stopping, bool once,
               std::function<void(ConsoleEvent)> on_event) {
  static const bool installed = [] {
    // A parent may have started this process with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP,
    // or its own SetConsoleCtrlHandler(NULL, TRUE)), which children inherit: take Ctrl+C back.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    return ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  }();
  (void)installed;
  auto watch = std::make_shared<Watch>();
  watch->executor = executor;
  watch->on_event = std::move(on_event);
  watch->stopping = stopping;
  watch->once = once;
  net::execution_context& context = net::query(executor, net::execution::context);
  net::use_service<WatchService>(context).Add(std::move(watch));
}

}  // namespace

namespace win {
void DeliverConsoleEvent(ConsoleEvent event) { Deliver(event); }
}  // namespace win

void WatchInterrupt(boost::asio::any_io_executor executor, std::atomic<bool>& stopping,
                    std::function<void(ConsoleEvent)> on_interrupt) {
  Subscribe(std::move(executor), &stopping, /*once=*/false, std::move(on_interrupt));
}

// Windows asks a console program to end only through these console events.
void WatchInterruptOrTermination(boost::asio::any_io_executor executor,
                                 std::function<void()> on_stop) {
  Subscribe(std::move(executor), nullptr, /*once=*/true,
            [on_stop = std::move(on_stop)](ConsoleEvent) { on_stop(); });
}

}  // namespace msup::platform
