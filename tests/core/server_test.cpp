#include "core/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/supervisor_process.h"
#include "support/temp_dir.h"

namespace msup::core {
namespace {

namespace net = boost::asio;

NameRegistry names;

// Runs `ioc` on a thread of its own until destroyed, also when a test ends early.
class Running {
 public:
  explicit Running(net::io_context& ioc)
      : ioc_(ioc), guard_(net::make_work_guard(ioc)), thread_([&ioc] { ioc.run(); }) {}
  ~Running() {
    ioc_.stop();
    thread_.join();
  }

 private:
  net::io_context& ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

Result<std::unique_ptr<Server>> MakeServer(net::io_context& ioc, int64_t number,
                                           std::string address, int64_t max_clients_override = -1,
                                           std::filesystem::path folder = {}) {
  return NewServer(ioc.get_executor(),
                   {number, std::move(folder), std::move(address), max_clients_override}, names);
}

struct AddressCase {
  const char* name;
  const char* address;
  bool parses;
  const char* host = "";
  const char* port = "";
};

const AddressCase kAddressCases[] = {
    {"Loopback", "http://127.0.0.1:8772", true, "127.0.0.1", "8772"},
    {"SchemeLetterCase", "HTTP://127.0.0.1:9000", true, "127.0.0.1", "9000"},
    {"Ipv6Literal", "http://[::1]:9000", true, "::1", "9000"},
    {"NoPortMeans80", "http://localhost", true, "localhost", "80"},
    {"PathIgnored", "http://127.0.0.1:81/base", true, "127.0.0.1", "81"},
    {"NoScheme", "127.0.0.1:8772", false},
    {"OtherScheme", "https://127.0.0.1:8772", false},
    {"NoHost", "http://:8772", false},
    {"PortNotNumber", "http://127.0.0.1:port", false},
    {"PortOutOfRange", "http://127.0.0.1:65536", false},
    {"Empty", "", false},
};

class NewServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NewServerAddressTest, ParsesProxyAddress) {
  const AddressCase& c = GetParam();
  net::io_context ioc;
  auto server = MakeServer(ioc, 4, c.address);
  ASSERT_EQ(server.has_value(), c.parses) << c.address;
  if (!server) return;
  EXPECT_EQ((*server)->Number, 4);
  EXPECT_EQ((*server)->ProxyAddress, c.address);
  EXPECT_EQ((*server)->MaxClientsOverride, -1);
  EXPECT_EQ((*server)->Target.host, c.host);
  EXPECT_EQ((*server)->Target.port, c.port);
}

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Addresses, NewServerAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return info.param.name; });

TEST(Server, NoProcessBeforeStart) {
  net::io_context ioc;
  auto server = MakeServer(ioc, 0, "http://127.0.0.1:1", 12);
  ASSERT_TRUE(server);
  ioc.poll();
  EXPECT_FALSE((*server)->HasProcess());
  EXPECT_TRUE((*server)->Stop());
}

// Runs in a folder without racedesk.exe: the start error comes back unchanged.
TEST(Server, StartReturnsTheStartFailure) {
  testing::TempDir dir;
  {
    net::io_context ioc;
    auto server = MakeServer(ioc, 3, "http://127.0.0.1:1", -1, dir.path());
    ASSERT_TRUE(server);
    std::optional<Result<>> started;
    net::co_spawn(ioc, (*server)->Start(),
                  [&](std::exception_ptr, Result<> result) { started = std::move(result); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < deadline) {
      ioc.run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_NE(started->error().message().find("racedesk.exe"), std::string::npos)
        << started->error().message();
    EXPECT_FALSE((*server)->HasProcess());
  }
}

// An instance that keeps exiting with an error is restarted at once, again and again, until
// Stop: from then on nothing is started, also when the stop falls into a restart.
TEST(Server, NoRestartAfterStop) {
  testing::TempDir dir;
  // The stand-in in a folder without config.yml: it appends its pid to starts.log and exits
  // with status 1.
  std::filesystem::create_directories(dir.path() / "servers/SERVER_00");
  std::filesystem::copy_file(testing::StandinBinary(),
                             dir.path() / "servers/SERVER_00/racedesk.exe");
  auto starts = [&] {
    std::string text = dir.Read("servers/SERVER_00/starts.log");
    return std::count(text.begin(), text.end(), '\n');
  };
  {
    net::io_context ioc;
    auto server = MakeServer(ioc, 0, "http://127.0.0.1:1", -1, dir.path() / "servers/SERVER_00");
    ASSERT_TRUE(server);
    // Start polls a health check that never answers; the crash loop runs beside it.
    net::co_spawn(ioc, (*server)->Start(), net::detached);
    auto guard = net::make_work_guard(ioc);
    std::thread runner([&ioc] { ioc.run(); });

    EXPECT_TRUE(testing::WaitUntil([&] { return starts() >= 4; }, std::chrono::seconds(20)));
    (void)(*server)->Stop();  // fails when it hits a process that has just ended
    // What was started before the stop has ended by now; nothing comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto stopped_at = starts();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(starts(), stopped_at);

    ioc.stop();
    runner.join();
  }
}

// Ctrl+Break and closing the console reach the instances too, and one may end (with an error, as
// a program without a handler of its own does) before the shutdown has interrupted it: once the
// supervisor's stop flag is set, supervision restarts nothing.
TEST(Server, NoRestartOnceTheSupervisorIsStopping) {
  testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "servers/SERVER_00";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(testing::StandinBinary(), folder / "racedesk.exe");
  dir.Write("servers/SERVER_00/config.yml",
            testing::DefaultConfigYml("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())));
  // Runs until the flag is set below, then ends with status 1 as the console event would.
  dir.Write("servers/SERVER_00/standin.json", R"({"exit_after_ms": 1500, "exit_status": 1})");
  auto starts = [&] {
    std::string text = dir.Read("servers/SERVER_00/starts.log");
    return std::count(text.begin(), text.end(), '\n');
  };
  std::atomic<bool> stopping{false};
  {
    net::io_context ioc;
    auto server = NewServer(ioc.get_executor(),
                            {.number = 0,
                             .folder = folder,
                             .proxy_address = "http://127.0.0.1:1",
                             .shutting_down = &stopping},
                            names);
    ASSERT_TRUE(server);
    net::co_spawn(ioc, (*server)->Start(), net::detached);
    auto guard = net::make_work_guard(ioc);
    std::thread runner([&ioc] { ioc.run(); });

    ASSERT_TRUE(testing::WaitUntil([&] { return starts() == 1; }, std::chrono::seconds(20)));
    stopping = true;
    EXPECT_TRUE(
        testing::WaitUntil([&] { return !(*server)->Running(); }, std::chrono::seconds(20)));
    // A restart would follow the end at once; none comes within the bound.
    EXPECT_FALSE(testing::WaitUntil([&] { return starts() > 1; }, std::chrono::seconds(1)));

    ioc.stop();
    runner.join();
  }
}

// Restart, the supervisor's own restart of a running instance (a hung one, for one): the hook
// hears the event with its reason, the process is ended and a new one started, counted as a
// restart; a second order while one is carried out, or for an instance that runs nothing, is
// refused.
TEST(Server, RestartEndsTheProcessAndStartsANewOne) {
  testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "servers/SERVER_00";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(testing::StandinBinary(), folder / "racedesk.exe");
  const int port = testing::FreeLoopbackPort();
  dir.Write("servers/SERVER_00/config.yml",
            testing::DefaultConfigYml("127.0.0.1:" + std::to_string(port)));
  auto pids = [&] {
    std::vector<int> started;
    std::istringstream lines(dir.Read("servers/SERVER_00/starts.log"));
    for (int pid = 0; lines >> pid;) started.push_back(pid);
    return started;
  };
  std::mutex mu;
  std::vector<SupervisionEvent> events;
  net::io_context ioc;
  auto server = NewServer(ioc.get_executor(),
                          {.number = 0,
                           .folder = folder,
                           .proxy_address = "http://127.0.0.1:" + std::to_string(port),
                           .on_event =
                               [&](const SupervisionEvent& event) {
                                 std::lock_guard lock(mu);
                                 events.push_back(event);
                               }},
                          names);
  ASSERT_TRUE(server);
  EXPECT_FALSE((*server)->Restart(SupervisionEventKind::kHung, "none yet"));
  std::optional<Result<>> started;
  net::co_spawn(ioc, (*server)->Start(), [&](std::exception_ptr, Result<> r) { started = r; });
  Running running(ioc);
  ASSERT_TRUE(testing::WaitUntil([&] { return started.has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(*started) << started->error().message();
  const int first = (*server)->Status().pid;

  ASSERT_TRUE((*server)->Restart(SupervisionEventKind::kHung, "did not answer 3 health checks"));
  EXPECT_FALSE((*server)->Restart(SupervisionEventKind::kHung, "again"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto status = (*server)->Status();
        return status.pid != 0 && status.pid != first && pids().size() == 2;
      },
      std::chrono::seconds(30)));
  auto status = (*server)->Status();
  EXPECT_EQ(status.restarts, 1);
  EXPECT_EQ(status.state, InstanceState::kRestarting);  // until a poll answers OK
  EXPECT_TRUE(
      testing::WaitUntil([&] { return !testing::ProcessAlive(first); }, std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, SupervisionEventKind::kHung);
    EXPECT_EQ(events[0].error, "did not answer 3 health checks");
  }
  // Restarting again is possible once the first is done.
  EXPECT_TRUE((*server)->Restart(SupervisionEventKind::kHung, "once more"));
  EXPECT_TRUE(testing::WaitUntil([&] { return pids().size() == 3; }, std::chrono::seconds(30)));
  // As a shutdown ends: interrupted (not deliverable under Wine), then ended by force.
  (void)(*server)->Stop();
  (void)(*server)->Kill();
  EXPECT_TRUE(testing::WaitUntil([&] { return !(*server)->Running(); }, std::chrono::seconds(20)));
}

// The stand-in in servers/SERVER_00 of a folder of its own, listening on a free port; counts its
// starts.
class StandinFolder {
 public:
  StandinFolder() : folder_(dir_.path() / "servers/SERVER_00"), port_(testing::FreeLoopbackPort()) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(testing::StandinBinary(), folder_ / "racedesk.exe");
    dir_.Write("servers/SERVER_00/config.yml",
               testing::DefaultConfigYml("127.0.0.1:" + std::to_string(port_)));
  }
  size_t Starts() const {
    std::string text = dir_.Read("servers/SERVER_00/starts.log");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  const std::filesystem::path& folder() const { return folder_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path folder_;
  int port_;
};

// A stop that holds the instance: its process ends and no policy or ordered restart starts it
// again, until a start on request; a start for the update waits for the new process's health.
// A planned restart tells the hook nothing when it names no event, and counts a restart.
TEST(Server, StopAndHoldKeepsItDownUntilAStart) {
  StandinFolder standin;
  std::mutex mu;
  std::vector<SupervisionEvent> events;
  net::io_context ioc;
  auto server = NewServer(ioc.get_executor(),
                          {.number = 0,
                           .folder = standin.folder(),
                           .proxy_address = standin.Address(),
                           .on_event =
                               [&](const SupervisionEvent& event) {
                                 std::lock_guard lock(mu);
                                 events.push_back(event);
                               }},
                          names);
  ASSERT_TRUE(server);
  Server& s = **server;
  EXPECT_FALSE(s.StartOnRequest());  // start-up starts it first
  std::optional<Result<>> started;
  net::co_spawn(ioc, s.Start(), [&](std::exception_ptr, Result<> r) { started = r; });
  Running running(ioc);
  ASSERT_TRUE(testing::WaitUntil([&] { return started.has_value(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(*started) << started->error().message();
  EXPECT_FALSE(s.StartOnRequest());  // it runs

  ASSERT_TRUE(s.RestartPlanned(std::nullopt, "asked"));
  ASSERT_TRUE(testing::WaitUntil([&] { return standin.Starts() == 2 && s.Running(); },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(s.Status().restarts, 1);

  ASSERT_TRUE(s.StopAndHold(HoldReason::kRequest));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return s.Status().state == InstanceState::kStoppedByRequest; },
                         std::chrono::seconds(20)))
      << StateName(s.Status().state);
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.Status().pid, 0);
  EXPECT_EQ(s.Held(), HoldReason::kRequest);
  EXPECT_FALSE(s.Restart(SupervisionEventKind::kHung, "held"));
  EXPECT_FALSE(testing::WaitUntil([&] { return standin.Starts() > 2; }, std::chrono::seconds(1)));

  ASSERT_TRUE(s.StartOnRequest());
  ASSERT_TRUE(testing::WaitUntil([&] { return standin.Starts() == 3 && s.Running(); },
                                 std::chrono::seconds(20)));
  EXPECT_FALSE(s.Held());
  EXPECT_EQ(s.Status().state, InstanceState::kStarting);
  EXPECT_EQ(s.Status().restarts, 2);  // a process after the first

  // For an update: held as updating, then started again and awaited until healthy.
  ASSERT_TRUE(s.StopAndHold(HoldReason::kUpdate));
  ASSERT_TRUE(testing::WaitUntil([&] { return s.Status().state == InstanceState::kUpdating; },
                                 std::chrono::seconds(20)));
  std::optional<Result<>> again;
  net::co_spawn(ioc, s.StartAndAwaitHealth(), [&](std::exception_ptr, Result<> r) { again = r; });
  ASSERT_TRUE(testing::WaitUntil([&] { return again.has_value(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(*again) << again->error().message();
  EXPECT_EQ(s.Status().state, InstanceState::kHealthy);
  EXPECT_EQ(standin.Starts(), 4u);
  EXPECT_EQ(s.Status().restarts, 3);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(events.empty());  // no crash, no event named
  }
  (void)s.Stop();
  (void)s.Kill();
  EXPECT_TRUE(testing::WaitUntil([&] { return !s.Running(); }, std::chrono::seconds(20)));
}

#ifdef _WIN32
// The stand-in in its own folder, ending `after_ms` after its start with `status`, supervised
// with the stop flag `stopping`; counts its starts.
class ConsoleEndFixture {
 public:
  ConsoleEndFixture(int64_t after_ms, int64_t status) : folder_(dir_.path() / "servers/SERVER_00") {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(testing::StandinBinary(), folder_ / "racedesk.exe");
    dir_.Write(
        "servers/SERVER_00/config.yml",
        testing::DefaultConfigYml("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())));
    dir_.Write("servers/SERVER_00/standin.json",
               fmt::format(R"({{"exit_after_ms": {}, "exit_status": {}}})", after_ms, status));
  }
  int Starts() const {
    std::string text = dir_.Read("servers/SERVER_00/starts.log");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path folder_;
};

// An instance that ends with STATUS_CONTROL_C_EXIT ended on a console event, which reaches the
// supervisor too (perhaps later): it is not restarted, whichever comes first.
TEST(Server, NoRestartAfterAConsoleEventExit) {
  ConsoleEndFixture fixture(1500, 3221225786);
  net::io_context ioc;
  auto server = NewServer(
      ioc.get_executor(),
      {.number = 0, .folder = fixture.folder(), .proxy_address = "http://127.0.0.1:1"}, names);
  ASSERT_TRUE(server);
  net::co_spawn(ioc, (*server)->Start(), net::detached);
  Running running(ioc);
  ASSERT_TRUE(testing::WaitUntil([&] { return fixture.Starts() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return (*server)->Status().state == InstanceState::kStopped; },
                         std::chrono::seconds(20)))
      << StateName((*server)->Status().state);
  EXPECT_FALSE(testing::WaitUntil([&] { return fixture.Starts() > 1; }, std::chrono::seconds(1)));
}

// Ctrl+Break reaches the instances and the supervisor in no defined order: an instance that ends
// with an error just before the supervisor's handler sets its stop flag is not restarted either.
TEST(Server, NoRestartWhenTheStopFollowsTheEnd) {
  ConsoleEndFixture fixture(1500, 1);
  std::atomic<bool> stopping{false};
  net::io_context ioc;
  auto server = NewServer(ioc.get_executor(),
                          {.number = 0,
                           .folder = fixture.folder(),
                           .proxy_address = "http://127.0.0.1:1",
                           .shutting_down = &stopping},
                          names);
  ASSERT_TRUE(server);
  net::co_spawn(ioc, (*server)->Start(), net::detached);
  Running running(ioc);
  ASSERT_TRUE(testing::WaitUntil([&] { return fixture.Starts() == 1 && (*server)->Running(); },
                                 std::chrono::seconds(20)));
  // The stop comes right after the end is seen, as the console handler's would.
  ASSERT_TRUE(testing::WaitUntil([&] { return !(*server)->Running(); }, std::chrono::seconds(20)));
  stopping = true;
  EXPECT_FALSE(testing::WaitUntil([&] { return fixture.Starts() > 1; }, std::chrono::seconds(2)));
}
#endif

}  // namespace
}  // namespace msup::core
