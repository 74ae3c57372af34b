// The supervisor binary under a service manager (systemd's Type=notify), played by a
// notification socket of the test's own: READY=1 once the front serves, STOPPING=1 when Ctrl+C
// (the unit's stop signal) arrives, the instances ended before the supervisor exits, and no
// instance told where the socket is.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "support/notify_socket.h"
#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

using std::chrono::seconds;

TEST(ServiceManager, ToldWhenTheFrontServesAndWhenStopping) {
  WorkFolderOptions options;
  options.servers = 2;
  options.standin_json[1] = R"({"env_file": "env.txt"})";
  WorkFolder folder(options);
  NotifySocket socket((folder.path() / "notify.sock").string());
  ASSERT_TRUE(socket.Bound());
  SupervisorProcess supervisor(folder.path(), {"NOTIFY_SOCKET=" + socket.Address()});

  auto ready = socket.Receive(seconds(60));
  ASSERT_EQ(ready, "READY=1") << supervisor.Log();
  // Sent once the front accepts: every instance has started by then.
  ASSERT_TRUE(supervisor.WaitForStartUp()) << supervisor.Log();
  EXPECT_EQ(folder.Read(folder.InstanceDir(1) / "env.txt").find("NOTIFY_SOCKET"),
            std::string::npos);

  ASSERT_TRUE(supervisor.Interrupt());
  EXPECT_EQ(socket.Receive(seconds(10)), "STOPPING=1") << supervisor.Log();
  EXPECT_EQ(supervisor.WaitExit(seconds(20)), 0) << supervisor.Log();
  // The service manager ends whatever is left of the service once the supervisor has exited:
  // every instance has ended before that.
  for (int64_t number : {0, 1}) {
    for (int pid : folder.Pids(number, "starts.log")) {
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "instance " << number << " runs";
    }
  }
  EXPECT_EQ(socket.Receive(std::chrono::milliseconds(200)), std::nullopt);
}

}  // namespace
}  // namespace msup::testing
