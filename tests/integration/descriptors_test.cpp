// The supervisor binary with stand-in instances: what a restarted instance inherits, what an
// orphaned one keeps after the supervisor is gone, and the open-file limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

using std::chrono::seconds;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The targets of the descriptors open in process `pid` ("socket:[123]", "anon_inode:[pidfd]",
// "/dev/null"...).
std::multiset<std::string> DescriptorTargets(int pid) {
  std::multiset<std::string> targets;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) targets.insert(target.string());
  }
  return targets;
}

std::set<std::string> Sockets(const std::multiset<std::string>& targets) {
  std::set<std::string> sockets;
  for (const auto& target : targets) {
    if (target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

// Ends, when it goes out of scope, every stand-in of the folder that still runs in its instance
// folder (a reused pid runs elsewhere), should one have outlived a killed supervisor.
class OrphanCleanup {
 public:
  explicit OrphanCleanup(const WorkFolder& folder) : folder_(folder) {}
  ~OrphanCleanup() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "servers", ec)) {
      std::error_code canonical_ec;
      auto instance = std::filesystem::canonical(entry.path(), canonical_ec);
      std::ifstream starts(entry.path() / "starts.log");
      for (long long pid = 0; starts >> pid;) {
        std::error_code cwd_ec;
        auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", cwd_ec);
        if (!cwd_ec && !canonical_ec && cwd == instance) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  OrphanCleanup(const OrphanCleanup&) = delete;
  OrphanCleanup& operator=(const OrphanCleanup&) = delete;

 private:
  const WorkFolder& folder_;
};

tcp::endpoint FrontEndpoint(const WorkFolder& folder) {
  const std::string& hostname = folder.HttpHostname();
  auto colon = hostname.rfind(':');
  return {net::ip::make_address(hostname.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostname.substr(colon + 1)))};
}

// An instance restarted while the front listens and holds a browser connection receives none of
// the supervisor's sockets and no process handle. Once the supervisor is killed its instances
// end with it, and nothing keeps the front's port: a new supervisor could listen there again.
TEST(Descriptors, RestartedInstanceHoldsNothingOfTheSupervisor) {
  WorkFolderOptions options;
  options.servers = 2;
  options.standin_json[0] = R"({"exit_after_ms": 3000, "exit_status": 1})";
  WorkFolder folder(options);
  OrphanCleanup orphans(folder);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  net::io_context ioc;
  tcp::socket browser(ioc);
  ASSERT_TRUE(WaitUntil(
      [&] {
        boost::system::error_code ec;
        browser.close(ec);
        browser.connect(FrontEndpoint(folder), ec);
        return !ec;
      },
      seconds(10)));
  // A restart that happens from here on, with the front listening and the connection open.
  size_t starts = folder.Pids(0, "starts.log").size();
  ASSERT_TRUE(WaitUntil([&] { return folder.Pids(0, "starts.log").size() > starts; }, seconds(20)))
      << supervisor.Log();
  int restarted = folder.Pids(0, "starts.log").back();
  ASSERT_TRUE(ProcessAlive(restarted));

  auto instance = DescriptorTargets(restarted);
  auto own = DescriptorTargets(supervisor.Pid());
  ASSERT_FALSE(instance.empty());
  EXPECT_EQ(instance.count("anon_inode:[pidfd]"), 0u);
  ASSERT_FALSE(Sockets(own).empty());
  for (const auto& socket : Sockets(instance)) {
    EXPECT_EQ(Sockets(own).count(socket), 0u) << socket << " is shared with the supervisor";
  }
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(restarted) + "/fd/0"),
            "/dev/null");

  // The supervisor ends without stopping anything; its instances end with it.
  const int other = folder.Pids(1, "starts.log").back();
  ASSERT_TRUE(supervisor.Kill());
  ASSERT_TRUE(supervisor.WaitExit(seconds(10)));
  EXPECT_TRUE(
      WaitUntil([&] { return !ProcessAlive(other) && !ProcessAlive(restarted); }, seconds(10)));
  boost::system::error_code ec;
  tcp::acceptor again(ioc);
  again.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  again.set_option(tcp::acceptor::reuse_address(true), ec);
  again.bind(FrontEndpoint(folder), ec);
  if (!ec) again.listen(net::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << "the front's port is still taken: " << ec.message();
}

// With their output captured, each instance holds its own pipe as standard output and error,
// and nothing of the pipe of another instance (neither end): also an instance restarted after
// the other's pipe was made.
TEST(Descriptors, CapturedInstanceHoldsOnlyItsOwnPipe) {
  WorkFolderOptions options;
  options.servers = 2;
  options.servers_yml = "servers: 2\nlog:\n  instances: true\n";
  options.standin_json[0] = R"({"exit_after_ms": 2000, "exit_status": 1})";
  WorkFolder folder(options);
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  const size_t starts = folder.Pids(0, "starts.log").size();
  ASSERT_TRUE(WaitUntil([&] { return folder.Pids(0, "starts.log").size() > starts; }, seconds(20)))
      << supervisor.Log();
  const int restarted = folder.Pids(0, "starts.log").back();
  const int other = folder.Pids(1, "starts.log").back();
  ASSERT_TRUE(ProcessAlive(restarted) && ProcessAlive(other));

  auto output_of = [](int pid, int fd) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                         std::to_string(fd))
        .string();
  };
  const std::string mine = output_of(restarted, 1);
  const std::string theirs = output_of(other, 1);
  EXPECT_TRUE(mine.starts_with("pipe:")) << mine;
  EXPECT_EQ(output_of(restarted, 2), mine);
  EXPECT_EQ(output_of(other, 2), theirs);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(DescriptorTargets(restarted).count(theirs), 0u);
  EXPECT_EQ(DescriptorTargets(other).count(mine), 0u);
  // The supervisor keeps only the reading ends: one each.
  EXPECT_EQ(DescriptorTargets(supervisor.Pid()).count(mine), 1u);
  EXPECT_EQ(DescriptorTargets(supervisor.Pid()).count(theirs), 1u);
}

// Started under a low soft limit on open files, the supervisor raises it to the hard limit.
TEST(Descriptors, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 256) {
    GTEST_SKIP() << "needs a finite hard limit above 256";
  }
  WorkFolder folder({.servers = 0});
  // The supervisor inherits the lowered limit.
  rlimit lowered = limit;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  SupervisorProcess supervisor(folder.path());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  std::ifstream limits("/proc/" + std::to_string(supervisor.Pid()) + "/limits");
  std::string line;
  std::string soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(limit.rlim_max));
  EXPECT_EQ(hard, std::to_string(limit.rlim_max));
}

// What one GET on a connection of its own came to within a bound of 5 s.
struct Outcome {
  bool ended = false;  // the front closed the connection (after an answer or without one)
  std::string answer;
};

Outcome Get(const WorkFolder& folder, const std::string& target) {
  Outcome outcome;
  net::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(FrontEndpoint(folder), ec);
  if (ec) return outcome;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  net::write(socket, net::buffer(request), ec);
  if (ec) {
    outcome.ended = true;  // closed before the request was even taken
    return outcome;
  }
  // To the close, or 5 s without a byte. (Asio's own blocking read waits on past a socket's
  // receive timeout, so the socket is read directly.)
  timeval bound{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char piece[4096];
  for (;;) {
    ssize_t got = ::recv(socket.native_handle(), piece, sizeof piece, 0);
    if (got > 0) {
      outcome.answer.append(piece, static_cast<size_t>(got));
      continue;
    }
    outcome.ended = got == 0 || errno == ECONNRESET;
    return outcome;
  }
}

// True when an answer with `status` came within the bound.
bool Answers(const WorkFolder& folder, const std::string& target, int status) {
  return Get(folder, target).answer.starts_with("HTTP/1.1 " + std::to_string(status) + " ");
}

// At its open-file limit the front accepts each further connection and closes it at once, says
// so once (not once per connection), and serves again when descriptors are free.
TEST(Descriptors, FrontAtTheOpenFileLimitClosesNewConnectionsAndRecovers) {
  WorkFolder folder({.servers = 0});
  SupervisorProcess supervisor(folder.path());
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  ASSERT_TRUE(Answers(folder, "/multiserver/status.json", 200)) << supervisor.Log();

  // The supervisor's limit becomes what it holds now and a few more.
  size_t open = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(supervisor.Pid()) + "/fd")) {
    ++open;
  }
  rlimit limit{};
  ASSERT_EQ(::prlimit(supervisor.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = open + 6;
  ASSERT_EQ(::prlimit(supervisor.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 40; ++i) {
    auto socket = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    socket->connect(FrontEndpoint(folder), ec);
    if (!ec) held.push_back(std::move(socket));
  }
  ASSERT_TRUE(supervisor.WaitForLog("http: out of file descriptors", seconds(10)))
      << supervisor.Log();
  // A connection made now does not wait: it is closed at once (or, when another event loop
  // took a descriptor freed meanwhile, served).
  EXPECT_TRUE(Get(folder, "/multiserver/status.json").ended);
  EXPECT_EQ(supervisor.CountInLog("http: out of file descriptors"), 1) << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Accept error"), 0) << supervisor.Log();

  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return Answers(folder, "/multiserver/status.json", 200); },
                        std::chrono::seconds(20)))
      << supervisor.Log();
  EXPECT_TRUE(supervisor.Running());
}

// Issue 25: 24,000 idle connections took 19,979 of the supervisor's 20,000 descriptors, and an
// instance that crashed meanwhile could not be restarted ("pidfd_open: Too many open files").
// The front now holds at most its part of the descriptors, leaving the rest to supervision.
TEST(Descriptors, InstanceCrashedDuringAConnectionFloodIsRestarted) {
  WorkFolderOptions options;
  options.servers = 1;
  options.standin_json[0] = R"({"exit_after_ms": 3000, "exit_status": 1})";
  WorkFolder folder(options);
  OrphanCleanup orphans(folder);
  SupervisorProcess supervisor(folder.path(), {}, {"prlimit", "--nofile=600:600", "--"});
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();

  // Twice as many idle connections as the supervisor may hold descriptors, from 30 addresses.
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (int address = 0; address < 30; ++address) {
    for (int i = 0; i < 40; ++i) {
      auto socket = std::make_unique<tcp::socket>(ioc);
      boost::system::error_code ec;
      socket->open(tcp::v4(), ec);
      if (!ec) socket->bind({net::ip::make_address_v4(0x7F000010u + address), 0}, ec);
      if (!ec) socket->connect(FrontEndpoint(folder), ec);
      if (!ec) flood.push_back(std::move(socket));
    }
  }
  ASSERT_TRUE(supervisor.WaitForLog("http: connection limit reached", seconds(10)))
      << supervisor.Log();
  // The instance crashes three seconds after each start: two restarts under the flood.
  size_t starts = folder.Pids(0, "starts.log").size();
  EXPECT_TRUE(
      WaitUntil([&] { return folder.Pids(0, "starts.log").size() >= starts + 2; }, seconds(30)))
      << supervisor.Log();
  EXPECT_EQ(supervisor.CountInLog("Failed to restart server"), 0) << supervisor.Log();
  EXPECT_TRUE(supervisor.Running());
}

}  // namespace
}  // namespace msup::testing
