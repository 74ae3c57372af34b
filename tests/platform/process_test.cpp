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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptors.h"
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
        net::steady_timer pause(co_await net::this_coro::executor, 300ms);
        co_await pause.async_wait(net::use_awaitable);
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
    // `sleep` opens and closes locale files while it starts; an inherited descriptor stays.
    testing::WaitUntil([&] { return OpenDescriptors(process->Pid()) == expected; }, 5000ms);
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
