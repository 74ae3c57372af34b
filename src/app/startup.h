#pragma once
// The start-up sequence: configuration, provisioning, starting every instance, serving.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app/shutdown.h"
#include "util/error.h"

namespace msup::app {

// Logs `message` at fatal level with the failure in the field "error" and ends the process with
// status 1 at once, without stopping or waiting for instances.
[[noreturn]] void Fatal(std::string_view message, const Error& error);

// Runs the main sequence on `executor` and never returns: it ends the process through Fatal.
// Reads ./servers.yml and ./config.yml, provisions and appends every instance to `instances`,
// starts them one after another, then listens and serves. Provisioning blocks the calling
// thread; the context needs at least one more thread for the interrupt watcher and supervision.
boost::asio::awaitable<void> RunSupervisor(boost::asio::any_io_executor executor,
                                           Instances& instances);

}  // namespace msup::app
