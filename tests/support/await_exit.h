#pragma once
// A child process's end, awaited with a bound: for the process tests of both systems.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "util/error.h"

namespace msup::testing {

// Awaits the end of `process`, running `ioc` on this thread for at most `timeout`; nullopt when
// it has not ended by then.
inline std::optional<Result<platform::ExitStatus>> AwaitExit(
    boost::asio::io_context& ioc, platform::Process& process,
    std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto exit = std::make_shared<std::optional<Result<platform::ExitStatus>>>();
  boost::asio::co_spawn(
      ioc, [&process, exit]() -> boost::asio::awaitable<void> { *exit = co_await process.Wait(); },
      [&ioc](std::exception_ptr) { ioc.stop(); });
  ioc.run_for(timeout);
  ioc.restart();
  return *exit;
}

// Starts `options` and awaits its end: the exit status, or a text saying what went wrong (a
// child still running at the bound is interrupted).
inline std::string RunToEnd(const platform::SpawnOptions& options) {
  boost::asio::io_context ioc;
  auto process = platform::Process::Spawn(ioc.get_executor(), options);
  if (!process) return "spawn: " + process.error().message();
  auto exit = AwaitExit(ioc, **process);
  if (!exit) {
    (void)(*process)->Interrupt();
    return "still running";
  }
  if (!*exit) return "wait: " + exit->error().message();
  return (*exit)->Text();
}

}  // namespace msup::testing
