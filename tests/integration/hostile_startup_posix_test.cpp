// Hostile start-up input that only POSIX systems can make: a certificate that is a FIFO, which
// a careless reader would wait on forever. Start-up fails at the TLS step instead.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/supervisor_process.h"

namespace msup::testing {
namespace {

using std::chrono::seconds;

TEST(HostileStartupInput, CertificateThatIsAFifoIsAFatalErrorOfTheTlsStep) {
  WorkFolderOptions options;
  options.servers = 1;
  options.write_config_yml = false;
  WorkFolder folder(options);
  auto fifo = folder.path() / "cert.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  folder.Write("config.yml",
               TlsConfigYml("127.0.0.1:" + std::to_string(FreeLoopbackPort()), fifo, fifo));
  SupervisorProcess supervisor(folder.path());
  EXPECT_EQ(supervisor.WaitExit(seconds(30)), 1) << supervisor.Log();
  EXPECT_NE(supervisor.Log().find("FATAL Could not start TLS server error="), std::string::npos)
      << supervisor.Log();
}

}  // namespace
}  // namespace msup::testing
