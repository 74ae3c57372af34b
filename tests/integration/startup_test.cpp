// The supervisor binary's start-up failures and its shutdown on Ctrl+C.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/this_process.h"
#include "support/supervisor_process.h"
#include "util/version.h"

namespace msup::testing {
namespace {

using std::chrono::seconds;

// Waits until every pid that instance `number` started has also written interrupted.log.
bool AllStartsInterrupted(const WorkFolder& folder, int64_t number) {
  return WaitUntil(
      [&] {
        auto started = folder.Pids(number, "starts.log");
        auto interrupted = folder.Pids(number, "interrupted.log");
        // Without the check for an empty list, an instance that never started would pass, as two
        // empty lists are equal. Both files are read again on each poll because other processes
        // write them.
        return !started.empty() && started == interrupted;
      },
      seconds(10));
}

// One way for start-up to fail. `setup` changes the options before the folder is made from them,
// while `prepare` works on the finished folder. `message` is the exact log text between "FATAL "
// and " error=".
struct FatalCase {
  const char* name;
  std::function<void(WorkFolderOptions&)> setup;
  const char* message;
  // Called after the folder exists, before the supervisor starts.
  std::function<void(WorkFolder&)> prepare = nullptr;
};

const FatalCase kFatalCases[] = {
    {"MissingServersYml", [](WorkFolderOptions& o) { o.write_servers_yml = false; },
     "Could not read servers.yml file"},
    // config.yml is missing too: servers.yml is read first.
    {"EmptyServersYmlBeforeConfig",
     [](WorkFolderOptions& o) {
       o.servers_yml = "";
       o.write_config_yml = false;
     },
     "Could not read servers.yml file"},
    // Before any instance folder is made.
    {"InvalidStatusNetwork",
     [](WorkFolderOptions& o) { o.servers_yml = "servers: 1\nstatus:\n  allow: [10.0.0.0/33]\n"; },
     "Could not read servers.yml file"},
    {"MissingConfigYml", [](WorkFolderOptions& o) { o.write_config_yml = false; },
     "Could not read config.yml file"},
    {"NoInstanceProgram", [](WorkFolderOptions& o) { o.copy_standin = false; },
     "Could not create assetto corsa multiserver instance"},
    {"InstanceProgramNotExecutable", [](WorkFolderOptions& o) { o.copy_standin = false; },
     "Could not start assetto corsa multiserver instance",
     [](WorkFolder& folder) {
       auto program = folder.Write("racedesk.exe", "not a program\n");
       ASSERT_TRUE(platform::SetPermissions(program, 0644));
     }},
};

class StartupFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFatal, LogsFatalAndExitsWithStatus1) {
  const FatalCase& c = GetParam();
  WorkFolderOptions options;
  c.setup(options);
  WorkFolder folder(options);
  if (c.prepare) c.prepare(folder);
  SupervisorProcess supervisor(folder.path());

  EXPECT_EQ(supervisor.WaitExit(seconds(30)), 1) << supervisor.Log();
  std::string log = supervisor.Log();
  EXPECT_NE(log.find(std::string("FATAL ") + c.message + " error="), std::string::npos) << log;
  EXPECT_EQ(supervisor.CountInLog("FATAL"), 1) << log;
  EXPECT_EQ(log.find("Starting HTTP server"), std::string::npos) << log;
  // The version comes first, so that a report of a failed start says which build it was.
  EXPECT_EQ(log.find("Starting multiserver version=" MSUP_VERSION), log.find("Starting")) << log;
}

// GoogleTest finds this through the argument's namespace and prints the case by name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Paths, StartupFatal, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return info.param.name; });

// A count no machine can host ends start-up with one clear line before any instance folder is
// made; the largest count it accepts is not tried here (it would provision a thousand folders).
TEST(Startup, ServerCountBeyondTheCapFailsBeforeAnyFolder) {
  for (const char* count : {"1000000000000", "1001", "9223372036854775807"}) {
    SCOPED_TRACE(count);
    WorkFolder folder({.servers_yml = std::string("servers: ") + count + "\n"});
    SupervisorProcess supervisor(folder.path());

    EXPECT_EQ(supervisor.WaitExit(seconds(30)), 1) << supervisor.Log();
    std::string log = supervisor.Log();
    EXPECT_NE(log.find(std::string("FATAL Too many servers in servers.yml error=\"servers: ") +
                       count + " is more than one supervisor runs (at most 1000)\""),
              std::string::npos)
        << log;
    EXPECT_EQ(supervisor.CountInLog("FATAL"), 1) << log;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "servers")) << log;
    EXPECT_EQ(log.find("Starting server"), std::string::npos) << log;
  }
}

TEST(Startup, ListenerInUseInterruptsStartedInstancesThenFails) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and this constructor also starts listening on it. The
  // acceptor has to stay alive until the supervisor has exited, or the port would be free again.
  boost::asio::ip::tcp::acceptor taken(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  WorkFolderOptions options;
  options.servers = 2;
  options.http_hostname = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());

  EXPECT_EQ(supervisor.WaitExit(seconds(30)), 1) << supervisor.Log();
  std::string log = supervisor.Log();
  EXPECT_NE(log.find("Starting HTTP server"), std::string::npos) << log;
  EXPECT_NE(log.find("FATAL Could not start HTTP server error="), std::string::npos) << log;
  // Probed only after the exit status and the log are checked, so those checks also count on
  // platforms where child processes cannot be interrupted.
  auto interruptible = ProbeChildInterrupt();
  SKIP_IF_NOT_SUPPORTED(interruptible);
  EXPECT_TRUE(interruptible) << interruptible.error().message();
  EXPECT_TRUE(AllStartsInterrupted(folder, 0));
  EXPECT_TRUE(AllStartsInterrupted(folder, 1));
}

// A second supervisor on the address of a running one fails instead of sharing the port. (Wine
// binds with Linux's rules, where a port in use is never shared: there this passes also without
// Windows' exclusive address use; the real-Windows check is in docs/windows-checks.md.)
TEST(Startup, SecondSupervisorOnTheSameAddressFails) {
  WorkFolder first_folder;
  SupervisorProcess first(first_folder.path());
  ASSERT_TRUE(first.WaitForStartUp()) << first.Log();

  WorkFolderOptions options;
  options.http_hostname = first_folder.HttpHostname();
  WorkFolder second_folder(options);
  SupervisorProcess second(second_folder.path());
  EXPECT_EQ(second.WaitExit(seconds(30)), 1) << second.Log();
  std::string log = second.Log();
  EXPECT_NE(log.find("FATAL Could not start HTTP server error="), std::string::npos) << log;
  EXPECT_TRUE(first.Running()) << first.Log();
}

// An instance of an earlier start that still runs in its folder (its process id recorded there)
// ends the start with one clear line naming the folder and the process, before anything is
// changed: its configuration is not rewritten and its program is not replaced under it. A record
// whose process is gone, or that names another program, is passed over.
TEST(Startup, StartOverARunningInstanceFailsBeforeChangingAnything) {
  WorkFolder folder;
  const std::filesystem::path instance = folder.InstanceDir(0);
  std::filesystem::create_directories(instance);
  std::filesystem::copy_file(folder.path() / "racedesk.exe", instance / "racedesk.exe");
  const std::string config = DefaultConfigYml("127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  folder.Write("servers/SERVER_00/config.yml", config);
  boost::asio::io_context ioc;
  platform::SpawnOptions options;
  options.program = "./racedesk.exe";
  options.working_dir = instance;
  options.output_file = instance / "earlier.log";
  options.own_process_group = true;
  auto earlier = platform::Process::Spawn(ioc.get_executor(), options);
  ASSERT_TRUE(earlier) << earlier.error().message();
  ASSERT_TRUE(WaitUntil([&] { return !folder.Pids(0, "starts.log").empty(); }, seconds(20)));
  const std::string pid = std::to_string((*earlier)->Pid());
  folder.Write("servers/SERVER_00/racedesk.pid", pid + "\n");
  {
    SupervisorProcess supervisor(folder.path());
    EXPECT_EQ(supervisor.WaitExit(seconds(30)), 1) << supervisor.Log();
    const std::string log = supervisor.Log();
    EXPECT_NE(log.find("FATAL An instance from an earlier start is still running error=\""
                       "servers/SERVER_00 is still used by racedesk.exe, process " +
                       pid),
              std::string::npos)
        << log;
    EXPECT_EQ(supervisor.CountInLog("FATAL"), 1) << log;
    EXPECT_EQ(log.find("Creating/Updating server"), std::string::npos) << log;
  }
  EXPECT_EQ(folder.Read("servers/SERVER_00/config.yml"), config);
  EXPECT_FALSE((*earlier)->HasEnded());
  ASSERT_TRUE((*earlier)->Kill());
  ASSERT_TRUE(WaitUntil([&] { return (*earlier)->HasEnded(); }, seconds(10)));

  // The record now names a process that is gone, then one that runs another program (this
  // test): both are passed over.
  for (const std::string& stale : {pid, std::to_string(platform::CurrentProcessId())}) {
    SCOPED_TRACE(stale);
    folder.Write("servers/SERVER_00/racedesk.pid", stale + "\n");
    SupervisorProcess supervisor(folder.path());
    EXPECT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
    EXPECT_EQ(supervisor.CountInLog("FATAL"), 1) << supervisor.Log();  // the first start's
    // The record names the running instance now.
    EXPECT_EQ(folder.Read("servers/SERVER_00/racedesk.pid"),
              std::to_string(folder.Pids(0, "starts.log").back()) + "\n");
  }
}

TEST(Shutdown, CtrlCInterruptsEveryInstanceAndExits0) {
  WorkFolder folder({.servers = 2});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  auto interrupted = supervisor.Interrupt();
  SKIP_IF_NOT_SUPPORTED(interrupted);
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  EXPECT_EQ(supervisor.WaitExit(seconds(10)), 0) << supervisor.Log();
  EXPECT_NE(supervisor.Log().find("^C detected, shutting down cleanly"), std::string::npos);
  // The supervisor has already exited here; the helper still polls, so an instance that writes its
  // file slightly later is accepted.
  EXPECT_TRUE(AllStartsInterrupted(folder, 0));
  EXPECT_TRUE(AllStartsInterrupted(folder, 1));
  EXPECT_EQ(supervisor.CountInLog("Could not stop server"), 0) << supervisor.Log();
}

TEST(Shutdown, CtrlCWhileSecondOfThreeAwaitsHealth) {
  WorkFolderOptions options;
  options.servers = 3;
  // Server 1 never reports healthy, which holds start-up at the second of three servers. Server 0
  // is running by then and server 2 has not been started.
  options.standin_json[1] = R"({"health_ok": false})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForLog("Awaiting health check result for server: 1", seconds(30)))
      << supervisor.Log();
  // The stand-in handles the interrupt once it has written starts.log.
  ASSERT_TRUE(WaitUntil([&] { return !folder.Pids(1, "starts.log").empty(); }, seconds(10)));

  auto interrupted = supervisor.Interrupt();
  SKIP_IF_NOT_SUPPORTED(interrupted);
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  EXPECT_EQ(supervisor.WaitExit(seconds(10)), 0) << supervisor.Log();
  EXPECT_TRUE(AllStartsInterrupted(folder, 0));
  EXPECT_TRUE(AllStartsInterrupted(folder, 1));
  // The interrupt must also end the start-up sequence: neither the third instance's own file nor
  // the supervisor's log may show a start.
  EXPECT_TRUE(folder.Pids(2, "starts.log").empty());
  EXPECT_EQ(supervisor.CountInLog("Starting server 2"), 0) << supervisor.Log();
}

// Start-up after start-up of three instances: no instance is ever reported as crashed while it
// runs, and Ctrl+C reaches every process that was started.
TEST(Startup, RepeatedStartUpsReportNoCrash) {
  // Every good round waits the full 300 ms for a crash line that must not come, so the 20 rounds
  // spend at least 6 seconds on that wait alone.
  constexpr int kStartUps = 20;
  std::string cannot_interrupt;  // why the interrupt could not be sent (Wine), if so
  for (int round = 0; round < kStartUps; ++round) {
    SCOPED_TRACE(round);
    // A new folder per round keeps starts.log free of pids from earlier rounds, so exactly one pid
    // per instance is expected below.
    WorkFolder folder({.servers = 3});
    SupervisorProcess supervisor(folder.path());
    ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
    // A wrongly reported end would show up right after the last start.
    EXPECT_FALSE(supervisor.WaitForLog("crashed", std::chrono::milliseconds(300)))
        << supervisor.Log();

    auto interrupted = supervisor.Interrupt();
    if (NotSupported(interrupted)) {
      // The start-ups are still checked; the supervisor is killed instead.
      cannot_interrupt = interrupted.error().message();
      for (int i = 0; i < 3; ++i) EXPECT_EQ(folder.Pids(i, "starts.log").size(), 1u) << i;
      ASSERT_TRUE(supervisor.Kill());
      ASSERT_TRUE(supervisor.WaitExit(seconds(10)));
      // A failed EXPECT does not leave the loop, so this stops after the first failing round
      // instead of repeating it up to 20 times.
      if (HasFailure()) break;
      continue;
    }
    ASSERT_TRUE(interrupted) << interrupted.error().message();
    ASSERT_EQ(supervisor.WaitExit(seconds(10)), 0) << supervisor.Log();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(folder.Pids(i, "starts.log").size(), 1u) << i;
      EXPECT_TRUE(AllStartsInterrupted(folder, i)) << i;
    }
    if (HasFailure()) break;
  }
  // Reported as skipped rather than passed, since only the start-up half was checked. Failures
  // recorded in the loop still fail the test.
  if (!cannot_interrupt.empty()) {
    GTEST_SKIP() << kStartUps << " start-ups checked; Ctrl+C not, as it is not supported here: "
                 << cannot_interrupt;
  }
}

TEST(Shutdown, CtrlCWithNoInstancesAfterListening) {
  WorkFolder folder({.servers = 0});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  // The front listens on the configured address.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each attempt uses a new socket, which is closed again when the lambda returns.
        // Connecting with an error code makes a refusal just another poll instead of an exception.
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        auto colon = folder.HttpHostname().rfind(':');
        socket.connect(
            {boost::asio::ip::make_address("127.0.0.1"),
             static_cast<unsigned short>(std::stoi(folder.HttpHostname().substr(colon + 1)))},
            ec);
        return !ec;
      },
      seconds(10)));

  // Sent only after a connection has succeeded, so the shutdown is tested with the listener open
  // and no instance to stop.
  auto interrupted = supervisor.Interrupt();
  SKIP_IF_NOT_SUPPORTED(interrupted);
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  EXPECT_EQ(supervisor.WaitExit(seconds(10)), 0) << supervisor.Log();
}

}  // namespace
}  // namespace msup::testing
