// Child processes: exit statuses under many concurrent spawns and waits, the descriptors a child
// receives, and the open-file limit.

#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptors.h"
#include "support/await_exit.h"
#include "support/supervisor_process.h"

namespace msup::platform {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

SpawnOptions Shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

// Runs `ioc` on `threads` threads until `done` or `timeout`; stops it in either case.
bool RunUntil(net::io_context& ioc, int threads, const std::function<bool()>& done,
              std::chrono::seconds timeout) {
  auto guard = net::make_work_guard(ioc);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&ioc] { ioc.run(); });
  bool finished = testing::WaitUntil(done, timeout);
  ioc.stop();
  for (auto& runner : runners) runner.join();
  return finished;
}

// The descriptors open in process `pid`: number and target ("/dev/null", "socket:[123]"...).
std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    open[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), ec).string();
  }
  return open;
}

// Loopback connections opened and closed on `ioc` until `stop`, as the health polls and the
// front do while instances start: the library opens these sockets without close-on-exec, and
// each server side closes after its client side, whose socket a child may have inherited.
void ChurnConnections(net::io_context& ioc, const std::atomic<bool>& stop) {
  using tcp = net::ip::tcp;
  auto acceptor =
      std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto pause = [](auto executor, std::chrono::milliseconds delay) -> net::awaitable<void> {
    net::steady_timer timer(executor, delay);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  };
  net::co_spawn(
      ioc,
      [acceptor, &stop, pause]() -> net::awaitable<void> {
        while (!stop) {
          auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
          if (ec) co_return;
          net::co_spawn(
              acceptor->get_executor(),
              [socket = std::move(socket), pause]() mutable -> net::awaitable<void> {
                co_await pause(socket.get_executor(), 20ms);
              },
              net::detached);
        }
      },
      net::detached);
  for (int client = 0; client < 4; ++client) {
    net::co_spawn(
        ioc,
        [acceptor, &stop, pause]() -> net::awaitable<void> {
          auto executor = co_await net::this_coro::executor;
          const auto endpoint = acceptor->local_endpoint();
          while (!stop) {
            tcp::socket socket(executor);
            auto [ec] = co_await socket.async_connect(endpoint, net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            // Closed here first; the server side closes later, while a child that inherited this
            // socket would keep it alive.
            co_await pause(executor, 5ms);
          }
          boost::system::error_code ignored;
          acceptor->close(ignored);
        },
        net::detached);
  }
}

using testing::AwaitExit;
using testing::RunToEnd;

// The content of /proc/<pid>/<name>.
std::string ProcFile(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment of process `pid`, one "NAME=value" entry per element.
std::vector<std::string> EnvironmentOf(pid_t pid) {
  std::istringstream in(ProcFile(pid, "environ"));
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// Many children spawned and awaited at once from two threads, short-lived and long-lived mixed,
// some interrupted: every wait reports exactly how its own child ended, only once it has ended.
// Loopback connections come and go all the while, so a child that inherited one, or a readiness
// notification meant for another descriptor, would show up as a wrong or early result.
TEST(ProcessStress, EveryWaitReportsItsOwnChildsRealEnd) {
  constexpr int kWorkers = 8;
  constexpr int kPerWorker = 40;
  net::io_context ioc;
  std::atomic<bool> stop_churn{false};
  ChurnConnections(ioc, stop_churn);
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(text));
  };

  for (int worker = 0; worker < kWorkers; ++worker) {
    net::co_spawn(
        ioc,
        [&, worker]() -> net::awaitable<void> {
          for (int i = 0; i < kPerWorker; ++i) {
            const int kind = (worker + i) % 4;
            const int code = (worker * kPerWorker + i) % 7;
            SpawnOptions options;
            std::string expected;
            if (kind == 0) {
              options = Shell("exit " + std::to_string(code));
              expected = "exit status " + std::to_string(code);
            } else if (kind == 1) {
              options =
                  Shell("sleep 0." + std::to_string(1 + i % 3) + "; exit " + std::to_string(code));
              expected = "exit status " + std::to_string(code);
            } else if (kind == 2) {
              options.program = "/usr/bin/true";
              expected = "exit status 0";
            } else {
              options.program = "/usr/bin/sleep";
              options.args = {"30"};
              expected = "signal: interrupt";
            }
            auto process = Process::Spawn(co_await net::this_coro::executor, options);
            if (!process) {
              fail("spawn: " + process.error().message());
              continue;
            }
            const pid_t pid = (*process)->Pid();
            if (kind == 3) {
              net::steady_timer pause(co_await net::this_coro::executor, 50ms);
              co_await pause.async_wait(net::use_awaitable);
              if (!testing::ProcessAlive(pid)) fail("sleep 30 ended early");
              if (auto sent = (*process)->Interrupt(); !sent) fail(sent.error().message());
            }
            auto exit = co_await (*process)->Wait();
            if (!exit) {
              fail("pid " + std::to_string(pid) + ": " + exit.error().message());
            } else if (exit->Text() != expected) {
              fail("pid " + std::to_string(pid) + ": " + exit->Text() + ", expected " + expected);
            }
            // Reaped: the pid no longer names a child of ours, not even a zombie.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
              fail("pid " + std::to_string(pid) + " is still a child after its wait");
            }
            ++finished;
          }
        },
        net::detached);
  }

  bool all = RunUntil(
      ioc, 2,
      [&] {
        if (finished.load() < kWorkers * kPerWorker) return false;
        stop_churn = true;
        return true;
      },
      120s);
  ASSERT_TRUE(all) << finished.load() << " of " << kWorkers * kPerWorker << " waits finished";
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

// A child that ends before anyone waits for it (its exit notification has come and gone on a
// running event loop) is still seen.
TEST(Process, ExitBeforeWaitIsSeen) {
  net::io_context ioc;
  std::atomic<bool> spawned{false};
  std::atomic<bool> done{false};
  std::shared_ptr<Process> process;
  std::optional<Result<ExitStatus>> exit;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto started = Process::Spawn(co_await net::this_coro::executor, Shell("exit 4"));
        if (!started) co_return;
        process = *started;
        spawned = true;
        // The loop keeps running until the child has ended (it is a zombie, not yet reaped).
        net::steady_timer pause(co_await net::this_coro::executor);
        for (;;) {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(process->Pid()), &info,
                       WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid != 0) {
            break;
          }
          pause.expires_after(5ms);
          co_await pause.async_wait(net::use_awaitable);
        }
        exit = co_await process->Wait();
        done = true;
      },
      net::detached);
  ASSERT_TRUE(RunUntil(
      ioc, 2, [&] { return done.load(); }, 20s))
      << spawned.load();
  ASSERT_TRUE(*exit) << exit->error().message();
  EXPECT_EQ((*exit)->Text(), "exit status 4");
}

// The child holds standard input (the null device), output and error, and nothing else: not a
// descriptor opened without close-on-exec, and not another child's pidfd.
TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky_socket, 0);
  int leaky_dup = ::dup(STDERR_FILENO);
  ASSERT_GE(leaky_dup, 0);

  net::io_context ioc;
  SpawnOptions sleeper;
  sleeper.program = "/usr/bin/sleep";
  sleeper.args = {"30"};
  auto first = Process::Spawn(ioc.get_executor(), sleeper);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Process::Spawn(ioc.get_executor(), sleeper);
  ASSERT_TRUE(second) << second.error().message();

  for (const auto& process : {*first, *second}) {
    auto own = OpenDescriptors(::getpid());
    std::map<int, std::string> expected{{0, "/dev/null"}, {1, own[1]}, {2, own[2]}};
    // `sleep` (and the loader before it) opens and closes files while it starts; once it
    // sleeps, an inherited descriptor is all that can be left beside the three.
    testing::WaitUntil(
        [&] {
          const std::string stat = ProcFile(process->Pid(), "stat");
          const auto close = stat.rfind(')');
          const bool sleeping =
              close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
          return sleeping && ProcFile(process->Pid(), "cmdline").rfind("/usr/bin/sleep", 0) == 0 &&
                 OpenDescriptors(process->Pid()) == expected;
        },
        5000ms);
    EXPECT_EQ(OpenDescriptors(process->Pid()), expected);
  }

  ASSERT_TRUE((*first)->Interrupt());
  ASSERT_TRUE((*second)->Interrupt());
  std::vector<Result<ExitStatus>> exits;
  std::atomic<bool> done{false};
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        exits.push_back(co_await (*first)->Wait());
        exits.push_back(co_await (*second)->Wait());
        done = true;
      },
      net::detached);
  ASSERT_TRUE(RunUntil(
      ioc, 1, [&] { return done.load(); }, 20s));
  for (const auto& exit : exits) {
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->Text(), "signal: interrupt");
  }
  // Reaped: a further signal reports the end instead of reaching anything.
  EXPECT_EQ((*first)->Interrupt().error().message(), "os: process already finished");
  ::close(leaky_socket);
  ::close(leaky_dup);
}

// The end of a child as Wait reports it: its exit code, or the signal that ended it.
TEST(Process, WaitReportsTheExitCodeOrTheSignal) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    net::io_context ioc;
    auto process = Process::Spawn(ioc.get_executor(), Shell(c.script));
    ASSERT_TRUE(process) << process.error().message();
    auto exit = AwaitExit(ioc, **process);
    ASSERT_TRUE(exit) << "still running";
    ASSERT_TRUE(*exit) << exit->error().message();
    EXPECT_EQ((*exit)->code, c.code);
    EXPECT_EQ((*exit)->signal, c.signal);
    EXPECT_EQ((*exit)->Text(), c.text);
    EXPECT_EQ((*exit)->Success(), c.code == 0 && c.signal == 0);
  }
}

// A program path with a separator is found inside the working folder, which is the child's
// working directory; a bare name is searched on PATH.
TEST(Process, SpawnRunsInTheWorkingFolder) {
  testing::TempDir dir;
  auto script = dir.Write("bin/where.sh", "#!/bin/sh\npwd -P > where.txt\nexit 5\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  SpawnOptions options;
  options.program = "./where.sh";
  options.working_dir = dir.path() / "bin";
  EXPECT_EQ(RunToEnd(options), "exit status 5");
  EXPECT_EQ(dir.Read("bin/where.txt"),
            std::filesystem::canonical(dir.path() / "bin").string() + "\n");

  SpawnOptions on_path;
  on_path.program = "sh";
  on_path.args = {"-c", "exit 6"};
  EXPECT_EQ(RunToEnd(on_path), "exit status 6");
}

// A program or working folder that does not exist fails the start itself, as "not found".
TEST(Process, SpawnFailsWhenTheProgramOrItsFolderIsMissing) {
  testing::TempDir dir;
  SpawnOptions missing_program;
  missing_program.program = "./racedesk.exe";
  missing_program.working_dir = dir.path();
  SpawnOptions missing_folder = Shell("exit 0");
  missing_folder.working_dir = dir.path() / "absent";
  SpawnOptions not_on_path;
  not_on_path.program = "msup-no-such-program";
  net::io_context ioc;
  for (const auto& options : {missing_program, missing_folder, not_on_path}) {
    auto process = Process::Spawn(ioc.get_executor(), options);
    ASSERT_FALSE(process) << options.program << " " << options.working_dir;
    EXPECT_TRUE(process.error().IsNotFound()) << process.error().message();
  }
}

// The child writes to the supervisor's standard output and error, and reads end-of-file from
// its standard input (the null device), not what waits on the supervisor's own input.
TEST(Process, ChildSharesOutputAndErrorAndReadsNothing) {
  testing::TempDir dir;
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::write(input[1], "secret\n", 7), 7);
  const int out = ::open((dir.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open((dir.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);

  // The test's own standard descriptors point at the pipe and the files while the child starts.
  std::fflush(nullptr);
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::dup2(input[0], STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  net::io_context ioc;
  auto process = Process::Spawn(
      ioc.get_executor(),
      Shell("echo out; echo err >&2; if read line; then echo \"read $line\"; else echo eof; fi"));
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  for (int fd : {input[0], out, err}) ::close(fd);

  ASSERT_TRUE(process) << process.error().message();
  auto exit = AwaitExit(ioc, **process);
  ::close(input[1]);
  ASSERT_TRUE(exit) << "still running";
  ASSERT_TRUE(*exit) << exit->error().message();
  EXPECT_EQ((*exit)->Text(), "exit status 0");
  EXPECT_EQ(dir.Read("out.txt"), "out\neof\n");
  EXPECT_EQ(dir.Read("err.txt"), "err\n");
}

// Without a list the child gets the supervisor's whole environment; with one, exactly its
// entries and nothing added.
TEST(Process, EnvironmentIsTheSupervisorsOrExactlyTheList) {
  ::setenv("MSUP_PROCESS_TEST", "inherited", 1);
  std::vector<std::string> own;
  for (char** entry = environ; *entry != nullptr; ++entry) own.emplace_back(*entry);
  using List = std::optional<std::vector<std::string>>;
  const List lists[] = {std::nullopt, List{{"MAX_CLIENTS_OVERRIDE=4"}},
                        List{{"A=1", "B=two words", "C="}}, List{std::vector<std::string>{}}};
  for (const auto& list : lists) {
    SpawnOptions sleeper;
    sleeper.program = "/usr/bin/sleep";
    sleeper.args = {"30"};
    sleeper.environment = list;
    net::io_context ioc;
    auto process = Process::Spawn(ioc.get_executor(), sleeper);
    ASSERT_TRUE(process) << process.error().message();
    // The new program's arguments and environment show once it has been loaded.
    const pid_t pid = (*process)->Pid();
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          return ProcFile(pid, "cmdline") == std::string(
                                                 "/usr/bin/sleep\0"
                                                 "30\0",
                                                 18);
        },
        10000ms));
    EXPECT_EQ(EnvironmentOf(pid), list ? *list : own);
    ASSERT_TRUE((*process)->Interrupt());
    auto exit = AwaitExit(ioc, **process);
    ASSERT_TRUE(exit && *exit);
  }
  ::unsetenv("MSUP_PROCESS_TEST");
}

// A child started in a process group of its own leads it; the interrupt reaches the child,
// which ends by the signal, or as its own handler decides when it has one.
TEST(Process, InterruptEndsTheChildInItsOwnGroup) {
  testing::TempDir dir;
  SpawnOptions sleeper;
  sleeper.program = "/usr/bin/sleep";
  sleeper.args = {"30"};
  sleeper.own_process_group = true;
  SpawnOptions handler = Shell(
      "trap 'echo handled > handled.txt; exit 0' INT; echo > ready.txt;"
      " while :; do sleep 0.05; done");
  handler.working_dir = dir.path();
  handler.own_process_group = true;

  net::io_context ioc;
  auto plain = Process::Spawn(ioc.get_executor(), sleeper);
  ASSERT_TRUE(plain) << plain.error().message();
  const pid_t pid = (*plain)->Pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_FALSE((*plain)->HasEnded());
  ASSERT_TRUE((*plain)->Interrupt());
  auto exit = AwaitExit(ioc, **plain);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->Text(), "signal: interrupt");
  EXPECT_TRUE((*plain)->HasEnded());  // also once reaped

  auto handled = Process::Spawn(ioc.get_executor(), handler);
  ASSERT_TRUE(handled) << handled.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(dir.path() / "ready.txt"); },
                                 10000ms));
  ASSERT_TRUE((*handled)->Interrupt());
  exit = AwaitExit(ioc, **handled);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->Text(), "exit status 0");
  EXPECT_EQ(dir.Read("handled.txt"), "handled\n");
}

// The interrupt reaches the whole group the child leads, as a terminal's Ctrl+C reaches a
// foreground job: a helper program the child started and waits for stops with it.
TEST(Process, InterruptReachesWhatTheChildStarted) {
  testing::TempDir dir;
  SpawnOptions parent =
      Shell("sh -c 'echo $$ > helper.txt; exec sleep 30'; echo after > after.txt");
  parent.working_dir = dir.path();
  parent.own_process_group = true;

  net::io_context ioc;
  auto process = Process::Spawn(ioc.get_executor(), parent);
  ASSERT_TRUE(process) << process.error().message();
  int helper = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::ifstream in(dir.path() / "helper.txt");
        return static_cast<bool>(in >> helper) && helper > 0 &&
               ProcFile(helper, "cmdline").rfind("sleep", 0) == 0;
      },
      10000ms));
  ASSERT_TRUE((*process)->Interrupt());
  auto exit = AwaitExit(ioc, **process);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->Text(), "signal: interrupt");
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessAlive(helper); }, 10000ms));
  // The shell ended by the interrupt rather than going on after its helper.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "after.txt"));
  // Once the child is reaped, its group is not signalled again.
  EXPECT_EQ((*process)->Interrupt().error().message(), "os: process already finished");
}

// A console Ctrl+C signals the whole foreground process group: a child left in the supervisor's
// group ends with it, a child in a group of its own keeps running until it is interrupted.
TEST(Process, OwnGroupKeepsTheConsoleInterruptAway) {
  pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    // A stand-in supervisor leading a group of its own, so that the interrupt reaches no one
    // else, and ignoring it as the real one handles it.
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_IGN);
    net::io_context ioc;
    SpawnOptions sleeper;
    sleeper.program = "/usr/bin/sleep";
    sleeper.args = {"30"};
    auto shared = Process::Spawn(ioc.get_executor(), sleeper);
    sleeper.own_process_group = true;
    auto own = Process::Spawn(ioc.get_executor(), sleeper);
    if (!shared || !own) ::_exit(10);
    const pid_t own_pid = (*own)->Pid();
    if (::getpgid(own_pid) == ::getpgrp()) ::_exit(11);
    ::kill(0, SIGINT);  // what the terminal does on Ctrl+C
    int status = 0;
    if (::waitpid((*shared)->Pid(), &status, 0) != (*shared)->Pid()) ::_exit(12);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGINT) ::_exit(13);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(own_pid), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid != 0) {
      ::_exit(14);
    }
    if (!(*own)->Interrupt()) ::_exit(15);
    if (::waitpid(own_pid, &status, 0) != own_pid) ::_exit(16);
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT ? 0 : 17);
  }
  int status = -1;
  bool ended = testing::WaitUntil(
      [&] { return ::waitpid(supervisor, &status, WNOHANG) == supervisor; }, 20000ms);
  if (!ended) {
    ::kill(-supervisor, SIGKILL);
    ::waitpid(supervisor, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A child ends when its supervisor ends, SIGKILL included: nothing of the supervisor runs then,
// so the child carries its parent-death signal from the start.
TEST(Process, ChildEndsWhenTheSupervisorIsKilled) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    ::close(pids[0]);
    net::io_context ioc;
    SpawnOptions sleeper;
    sleeper.program = "/usr/bin/sleep";
    sleeper.args = {"30"};
    sleeper.own_process_group = true;
    auto child = Process::Spawn(ioc.get_executor(), sleeper);
    if (!child) ::_exit(10);
    const int pid = (*child)->Pid();
    if (::write(pids[1], &pid, sizeof(pid)) != sizeof(pid)) ::_exit(11);
    ::pause();
    ::_exit(12);
  }
  ::close(pids[1]);
  int child = 0;
  ASSERT_EQ(::read(pids[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
  ::close(pids[0]);
  ASSERT_TRUE(testing::ProcessAlive(child));
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
  const bool ended = testing::WaitUntil([&] { return !testing::ProcessAlive(child); }, 10000ms);
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived its supervisor";
}

// The parent-death signal follows the thread that started the child: a child started from a
// thread that ends meanwhile keeps running as long as the supervisor does.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  net::io_context ioc;
  std::shared_ptr<Process> child;
  std::thread starter([&] {
    SpawnOptions sleeper;
    sleeper.program = "/usr/bin/sleep";
    sleeper.args = {"30"};
    auto spawned = Process::Spawn(ioc.get_executor(), sleeper);
    if (spawned) child = *spawned;
  });
  starter.join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(testing::WaitUntil([&] { return child->HasEnded(); }, 500ms));
  EXPECT_TRUE(child->Kill());
  std::optional<Result<ExitStatus>> exit;
  net::co_spawn(ioc, child->Wait(), [&](std::exception_ptr, Result<ExitStatus> r) { exit = r; });
  ioc.run_for(10s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->Text(), "signal: killed");
}

TEST(Process, RunAndWaitPassesTheExitStatus) {
  EXPECT_TRUE(RunAndWait(Shell("exit 0")));
  auto failed = RunAndWait(Shell("exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(RunAndWait(missing));
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft limit";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(*raised, after.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GT(after.rlim_cur, 64u);
  // Raising again changes nothing.
  EXPECT_EQ(RaiseOpenFileLimit().value(), after.rlim_cur);
}

// A process started with standard output closed gets the null device there, so that the next
// descriptor it opens does not become a child's output.
TEST(StandardDescriptors, ClosedOnesAreReopenedOnTheNullDevice) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDOUT_FILENO);
    EnsureStandardDescriptors();
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/1", ec);
    ::_exit(!ec && target == "/dev/null" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace msup::platform
