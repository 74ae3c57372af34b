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
#include "platform/service.h"
#include "util/log.h"

namespace msup::app {
namespace {

namespace net = boost::asio;
using std::chrono::steady_clock;

constexpr auto kGraceOnClose = std::chrono::seconds(4);
// How often the grace looks whether the interrupted instances have ended.
constexpr auto kGracePoll = std::chrono::milliseconds(20);

// What a service tells the control manager its stop may take beyond the instances' grace: the
// end of the event loops and the job objects.
constexpr auto kStopMargin = std::chrono::seconds(10);

// Completes once none of `instances` runs any more (`processes`: its process has ended; its
// captured output, if any, has been read to its end and written) and no SteamCMD of an update
// runs, or at `deadline`, whichever comes first.
net::awaitable<void> InstancesEndedOrDeadline(const std::vector<const core::Server*>& instances,
                                              bool processes, const Supervisor& supervisor,
                                              steady_clock::time_point deadline) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto running = [processes](const core::Server* server) {
    return (processes && server->Running()) || (server->Output() && server->Output()->Busy());
  };
  auto updating = [&] { return supervisor.maintenance && supervisor.maintenance->Busy(); };
  while ((std::any_of(instances.begin(), instances.end(), running) || updating()) &&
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
  const auto grace = InstanceGrace(event);
  platform::ReportServiceStopping(static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(grace + kStopMargin).count()));
  const auto interrupted = supervisor.StopAllLogged();
  // Waits end, and an update's SteamCMD is interrupted (its run ends it after its own grace).
  if (supervisor.maintenance) supervisor.maintenance->Shutdown();
  const bool updating = supervisor.maintenance && supervisor.maintenance->Busy();
  if (supervisor.provisioning) {
    // The one exit that does not unwind. The run must end now with status 0, but start-up is
    // reading the configuration or provisioning on the blocking thread (file copies, a SteamCMD
    // run), which nothing can cut short and which uses the supervisor: that thread can be
    // neither joined nor outlived. No instance runs yet.
    platform::EndProcessNow(0);
  }
  // The interrupted instances get their grace (a service manager also ends what is left of a
  // service once its main process has exited: systemd's KillMode=mixed), and their captured
  // output is read to its end within it (an instance that writes on after its pipe closed would
  // get a broken pipe); what has not ended by then ends by force, with whatever it started.
  const bool processes = platform::ChildrenEndWithThisProcess() || supervisor.service.Present();
  const bool captured = supervisor.output_writer != nullptr;
  if (((processes || captured) && !interrupted.empty()) || updating) {
    co_await InstancesEndedOrDeadline(interrupted, processes, supervisor,
                                      steady_clock::now() + grace);
    if (processes) {
      supervisor.KillAll();
    } else if (updating) {
      supervisor.maintenance->Kill();
    }
  }
  end.Finish(0);
}

void EndOnSecondInterrupt(const Supervisor& supervisor, RunEnd& end) {
  log::Warning("Interrupted again: ending every instance now");
  supervisor.KillAll();
  end.Finish(0);
}

}  // namespace msup::app
