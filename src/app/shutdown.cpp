#include "app/shutdown.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/server.h"
#include "platform/process.h"
#include "platform/process_exit.h"
#include "util/log.h"

namespace msup::app {
namespace {

namespace net = boost::asio;
using std::chrono::steady_clock;

constexpr auto kGraceOnClose = std::chrono::seconds(4);
// How often the grace looks whether the interrupted instances have ended.
constexpr auto kGracePoll = std::chrono::milliseconds(20);

// Completes once none of `instances` runs any more, or at `deadline`, whichever comes first.
net::awaitable<void> InstancesEndedOrDeadline(const std::vector<const core::Server*>& instances,
                                              steady_clock::time_point deadline) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto running = [](const core::Server* server) { return server->Running(); };
  while (std::any_of(instances.begin(), instances.end(), running) &&
         steady_clock::now() < deadline) {
    timer.expires_at(std::min(steady_clock::now() + kGracePoll, deadline));
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

void RunEnd::Finish(int status) {
  {
    std::lock_guard lock(mu_);
    if (status_) return;
    status_ = status;
  }
  loop_.stop();
}

int RunEnd::Status() const {
  std::lock_guard lock(mu_);
  return status_.value_or(1);
}

steady_clock::duration InstanceGrace(platform::ConsoleEvent event) {
  return event == platform::ConsoleEvent::kClose ? steady_clock::duration(kGraceOnClose)
                                                 : steady_clock::duration(core::kStopGrace);
}

net::awaitable<void> ShutDownOnInterrupt(const Supervisor& supervisor, platform::ConsoleEvent event,
                                         RunEnd& end) {
  log::Info("^C detected, shutting down cleanly");
  (void)supervisor.service.Notify("STOPPING=1");
  const auto interrupted = supervisor.StopAllLogged();
  if (supervisor.provisioning) {
    // The one exit that does not unwind. The run must end now with status 0, but start-up is
    // reading the configuration or provisioning on the blocking thread (file copies, a SteamCMD
    // run), which nothing can cut short and which uses the supervisor: that thread can be
    // neither joined nor outlived. No instance runs yet.
    platform::EndProcessNow(0);
  }
  // Elsewhere the instances outlive the supervisor and nothing waits for them; but a service
  // manager ends what is left of a service once its main process has exited (systemd's
  // KillMode=mixed), so under one the instances get their grace here too.
  if ((platform::ChildrenEndWithThisProcess() || supervisor.service.Present()) &&
      !interrupted.empty()) {
    co_await InstancesEndedOrDeadline(interrupted, steady_clock::now() + InstanceGrace(event));
    // What has not ended by itself ends now, with whatever it started.
    supervisor.KillAll();
  }
  end.Finish(0);
}

void EndOnSecondInterrupt(const Supervisor& supervisor, RunEnd& end) {
  log::Warning("Interrupted again: ending every instance now");
  supervisor.KillAll();
  end.Finish(0);
}

}  // namespace msup::app
