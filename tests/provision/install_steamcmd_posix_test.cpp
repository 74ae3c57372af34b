// Dedicated-server installation through SteamCMD, a fake shell script on PATH (POSIX only:
// Windows runs no shell scripts, and never looks for steamcmd.sh).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "provision/install.h"
#include "provision/provision_test_env.h"
#include "provision/stock_data.h"
#include "support/temp_dir.h"

namespace msup::provision {
namespace {
namespace fs = std::filesystem;
using namespace testenv;

class InstallSteamCMDTest : public ::testing::Test {
 protected:
  InstallSteamCMDTest() : path_(dir_.path() / "bin") {
    fs::create_directories(dir_.path() / "bin");
  }
  fs::path Root() const { return dir_.path() / "ac"; }
  fs::path Record() const { return dir_.path() / "args.txt"; }

  msup::testing::TempDir dir_;
  ScopedPath path_;
};

TEST_F(InstallSteamCMDTest, SteamCMDGetsExactlyFiveArgumentsAndSkinFoldersFollow) {
  WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", Record(), 0);
  LogCapture log;
  ASSERT_TRUE(InstallAssettoCorsaServerWithSteamCMD(Root(), "", "", false));
  std::string text = log.Text();

  EXPECT_EQ(ReadFile(Record()),
            "+@sSteamCmdForcePlatformType windows\n"
            "+login  \n"
            "+force_install_dir " +
                Root().string() +
                "\n"
                "+app_update 302550\n"
                "+quit\n");
  EXPECT_NE(text.find("Attempting to install the Assetto Corsa Server (steamid: 302550) to " +
                      Root().string()),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("WARNING using steamcmd"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(Root() / stockSkinFolders().back()));
  EXPECT_FALSE(fs::exists(Root() / "system"));  // the fake installs nothing itself
}

TEST_F(InstallSteamCMDTest, SteamCMDRunsWithSystemPresentOnlyWhenForced) {
  WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", Record(), 0);
  fs::create_directories(Root() / "system");
  {
    LogCapture log;
    ASSERT_TRUE(InstallAssettoCorsaServerWithSteamCMD(Root(), "user", "pass", false));
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_FALSE(fs::exists(Root() / "content"));

  ASSERT_TRUE(InstallAssettoCorsaServerWithSteamCMD(Root(), "user", "pass", true));
  EXPECT_TRUE(fs::exists(Record()));
  EXPECT_TRUE(fs::is_directory(Root() / stockSkinFolders().front()));
  // Existing skin folders are accepted on a forced rerun.
  EXPECT_TRUE(InstallAssettoCorsaServerWithSteamCMD(Root(), "user", "pass", true));
}

TEST_F(InstallSteamCMDTest, FailingSteamCMDReturnsItsExitStatusAndNeverLogsThePassword) {
  WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", Record(), 1);
  LogCapture log;
  auto installed = InstallAssettoCorsaServerWithSteamCMD(Root(), "racer", "s3cret word", false);
  std::string text = log.Text();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "exit status 1");
  EXPECT_NE(ReadFile(Record()).find("\n+login racer s3cret word\n"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(Root() / "content"));  // no skin folders after a failed run
}

TEST_F(InstallSteamCMDTest, FallsBackToPlainSteamcmdWithItsWarning) {
  WriteFakeProgram(dir_.path() / "bin/steamcmd", Record(), 0);
  LogCapture log;
  ASSERT_TRUE(InstallAssettoCorsaServerWithSteamCMD(Root(), "", "", false));
  EXPECT_NE(log.Text().find("WARNING using steamcmd instead of steamcmd.sh. You must have run "
                            "steamcmd before using this tool or Assetto Corsa Server will not "
                            "install correctly."),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Record()));
}

}  // namespace
}  // namespace msup::provision
