#pragma once
// One SteamCMD run that updates the shared game-server folder, as an awaitable task of its own:
// bounded in time, and ended (with whatever it started) when a shutdown cancels it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "maintenance/cancellation.h"
#include "platform/process.h"
#include "util/error.h"

namespace msup::maintenance {

struct SteamCMDUpdate {
  std::string program;         // "steamcmd.sh" or "steamcmd" (provision::FindSteamCMD)
  std::filesystem::path root;  // the shared game-server folder
  std::string username;        // config.yml's steam.username
  std::string password;        // config.yml's steam.password
  std::chrono::steady_clock::duration timeout = std::chrono::minutes(30);
};

// How long SteamCMD may take to end once it is interrupted (at the timeout, or for a shutdown)
// before it is ended by force.
constexpr auto kSteamCMDStopGrace = std::chrono::seconds(10);

// Runs SteamCMD's update with `validate` of `run.root` (the login in a script only this user can
// read, removed once SteamCMD has ended), its output the supervisor's own, in a process group of
// its own. `started` is told the process once it runs (so that a shutdown can end it by force).
// Fails with "SteamCMD: exit status N" (or its start failure), with "SteamCMD did not finish
// within 30m0s" after the timeout, and with "SteamCMD: stopped" when `cancel` came: in the last
// two cases SteamCMD is interrupted and, after kSteamCMDStopGrace, ended by force, and the run
// returns only once it has ended.
boost::asio::awaitable<Result<>> RunSteamCMDUpdate(
    boost::asio::any_io_executor executor, SteamCMDUpdate run, Cancellation& cancel,
    std::function<void(std::shared_ptr<platform::Process>)> started);

}  // namespace msup::maintenance
