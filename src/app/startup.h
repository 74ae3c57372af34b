#pragma once
// The start-up sequence: configuration, provisioning, starting every instance, serving.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app/supervisor.h"
#include "util/error.h"

namespace msup::app {

// Logs `message` at fatal level with the failure in the field "error" and ends the process with
// status 1 at once, without stopping or waiting for instances.
[[noreturn]] void Fatal(std::string_view message, const Error& error);

// Where the sequence runs: `control` is the strand the sequence itself and the interrupt handler
// share (so the instance list needs no lock), `io` runs supervision and the front, and
// `blocking` takes the file work of reading the configuration and provisioning, which must not
// hold up an event-loop thread.
struct StartupExecutors {
  boost::asio::any_io_executor control;
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;
};

// Runs the main sequence on executors.control and never returns: it ends the process through
// Fatal. Reads ./servers.yml and ./config.yml, provisions every instance and appends it to
// supervisor.instances, starts them one after another, then listens and serves.
boost::asio::awaitable<void> RunSupervisor(Supervisor& supervisor, StartupExecutors executors);

}  // namespace msup::app
