#pragma once
// The start-up sequence: configuration, provisioning, starting every instance, serving.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "app/supervisor.h"
#include "app/threads.h"
#include "util/error.h"

namespace msup::app {

// Logs `message` at fatal level with the failure in the field "error" and returns the exit
// status of a fatal end, 1. The run then ends without stopping or waiting for instances (on
// Windows those still running end with the supervisor, each in its job object).
int Fatal(std::string_view message, const Error& error);

// Where the sequence runs: `control` is the strand the sequence itself and the interrupt handler
// share (so the instance list needs no lock), `io` is the supervision loop (single-threaded),
// which runs supervision, the health monitor, the webhooks, the reading of captured output and
// the front's listener, and `blocking` takes the file work of reading the configuration and
// provisioning, which must not hold up an event loop, and then of writing captured output.
struct StartupExecutors {
  boost::asio::any_io_executor control;
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;
};

// Runs the main sequence on executors.control: reads ./servers.yml and ./config.yml, provisions
// every instance and appends it to supervisor.instances, starts them one after another, then
// listens and serves, with the front's threads as `threads` says. Returns only when it fails, with
// the exit status of the fatal end that Fatal logged; or, once supervisor.stopping is set, with
// nullopt as soon as it notices: the shutdown then ends the run.
boost::asio::awaitable<std::optional<int>> RunSupervisor(Supervisor& supervisor,
                                                         StartupExecutors executors,
                                                         ThreadPlan threads);

}  // namespace msup::app
