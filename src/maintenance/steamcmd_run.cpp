#include "maintenance/steamcmd_run.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/duration.h"
#include "platform/private_file.h"
#include "provision/install.h"
#include "util/log.h"

namespace msup::maintenance {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using ExitChannel = net::experimental::concurrent_channel<void(boost::system::error_code,
                                                               Result<platform::ExitStatus>)>;

namespace {

// After the end by force, how often and how long the end is looked for (a killed process ends at
// once; the bound is for a system that cannot end it).
constexpr auto kEndLook = std::chrono::milliseconds(20);
constexpr int kEndLooks = 500;

// Interrupts `process`, gives it kSteamCMDStopGrace, then ends it by force; returns once it ended.
net::awaitable<void> endSteamCMD(net::any_io_executor executor, const platform::Process& process,
                                 ExitChannel& ended) {
  if (process.Interrupt()) {
    net::steady_timer grace(executor, kSteamCMDStopGrace);
    auto first = co_await (ended.async_receive(net::as_tuple(net::use_awaitable)) ||
                           grace.async_wait(net::as_tuple(net::use_awaitable)));
    if (first.index() == 0) co_return;
  }
  if (auto killed = process.Kill(); !killed && !process.HasEnded()) {
    log::Error("Could not end SteamCMD", {{"error", killed.error().message()}});
  }
  // Looked at rather than received: an end that came together with the grace's may be gone
  // from the channel.
  net::steady_timer look(executor);
  for (int i = 0; i < kEndLooks && !process.HasEnded(); ++i) {
    look.expires_after(kEndLook);
    co_await look.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

net::awaitable<Result<>> RunSteamCMDUpdate(
    net::any_io_executor executor, SteamCMDUpdate run, Cancellation& cancel,
    std::function<void(std::shared_ptr<platform::Process>)> started) {
  // Removed when this frame ends: after SteamCMD has ended, whatever the outcome.
  auto login =
      platform::PrivateFile::Create(provision::SteamCMDLoginScript(run.username, run.password));
  if (!login) co_return login.error();
  platform::SpawnOptions options;
  options.program = run.program;
  options.args = provision::SteamCMDArguments(run.root, login->path(), /*validate=*/true);
  // A console Ctrl+C reaches only the supervisor, which ends SteamCMD itself.
  options.own_process_group = true;
  auto spawned = platform::Process::Spawn(executor, options);
  if (!spawned) co_return Error::Format("SteamCMD: {}", spawned.error().message());
  std::shared_ptr<platform::Process> process = *std::move(spawned);
  if (started) started(process);

  auto ended = std::make_shared<ExitChannel>(executor, 1);
  net::co_spawn(executor, process->Wait(),
                [ended](std::exception_ptr failure, Result<platform::ExitStatus> exit) {
                  if (failure) exit = Error::Format("wait: failed");
                  ended->try_send(boost::system::error_code{}, std::move(exit));
                });
  net::steady_timer timeout(executor, run.timeout);
  auto first =
      co_await (ended->async_receive(net::as_tuple(net::use_awaitable)) ||
                timeout.async_wait(net::as_tuple(net::use_awaitable)) || cancel.Signalled());
  if (first.index() == 0) {
    auto& [ec, exit] = std::get<0>(first);
    if (ec) co_return Error::Format("SteamCMD: wait: {}", ec.message());
    if (!exit) co_return Error::Format("SteamCMD: {}", exit.error().message());
    if (!exit->Success()) co_return Error::Format("SteamCMD: {}", exit->Text());
    co_return Ok();
  }
  co_await endSteamCMD(executor, *process, *ended);
  if (first.index() == 1) {
    co_return Error::Format(
        "SteamCMD did not finish within {}",
        config::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(run.timeout)));
  }
  co_return Error::Format("SteamCMD: stopped");
}

}  // namespace msup::maintenance
