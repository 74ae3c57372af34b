// State messages to a service manager, against a notification socket of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/service_manager.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace msup::platform {
namespace {

using std::chrono::seconds;

TEST(ServiceManager, SendsEachStateAsOneDatagram) {
  testing::TempDir dir;
  const std::string abstract = "@msup-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {(dir.path() / "notify.sock").string(), abstract}) {
    SCOPED_TRACE(address);
    testing::NotifySocket socket(address);
    ASSERT_TRUE(socket.Bound());
    ServiceManager manager(address);
    ASSERT_TRUE(manager.Present());
    ASSERT_TRUE(manager.Notify("READY=1"));
    ASSERT_TRUE(manager.Notify("STOPPING=1"));
    EXPECT_EQ(socket.Receive(seconds(5)), "READY=1");
    EXPECT_EQ(socket.Receive(seconds(5)), "STOPPING=1");
  }
}

TEST(ServiceManager, TakesTheSocketOutOfTheEnvironment) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "notify.sock").string();
  testing::NotifySocket socket(path);
  ASSERT_TRUE(socket.Bound());
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
  ServiceManager manager = ServiceManager::FromEnvironment();
  // Children started from now on do not see it.
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  ASSERT_TRUE(manager.Notify("READY=1"));
  EXPECT_EQ(socket.Receive(seconds(5)), "READY=1");

  EXPECT_FALSE(ServiceManager::FromEnvironment().Present());
  EXPECT_TRUE(ServiceManager().Notify("READY=1"));  // no service manager: nothing to do
}

TEST(ServiceManager, UnreachableSocketsFail) {
  testing::TempDir dir;
  for (const std::string& address :
       {(dir.path() / "nobody-listens").string(), std::string("relative.sock"),
        std::string("/") + std::string(200, 'x')}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(ServiceManager(address).Notify("READY=1"));
  }
}

}  // namespace
}  // namespace msup::platform
