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
  // The login script as SteamCMD saw it: its permission bits, then its text.
  std::string Script() const { return ReadFile(dir_.path() / "args.txt.script"); }
  // The file named by SteamCMD's "+runscript" argument.
  fs::path ScriptPath() const {
    std::string args = ReadFile(Record());
    auto at = args.find("+runscript ");
    if (at == std::string::npos) return {};
    at += std::string("+runscript ").size();
    return args.substr(at, args.find('\n', at) - at);
  }

  msup::testing::TempDir dir_;
  ScopedPath path_;
};

TEST_F(InstallSteamCMDTest, SteamCMDGetsExactlyFiveArgumentsAndSkinFoldersFollow) {
  WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", Record(), 0);
  LogCapture log;
  ASSERT_TRUE(InstallAssettoCorsaServerWithSteamCMD(Root(), "", "", false));
  std::string text = log.Text();

  const fs::path script = ScriptPath();
  EXPECT_EQ(ReadFile(Record()),
            "+@sSteamCmdForcePlatformType windows\n"
            "+runscript " +
                script.string() +
                "\n"
                "+force_install_dir " +
                Root().string() +
                "\n"
                "+app_update 302550\n"
                "+quit\n");
  EXPECT_EQ(Script(), "600\nlogin  \n");  // the login's two blanks, for this user only
  EXPECT_FALSE(fs::exists(script));       // removed once SteamCMD ended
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

TEST_F(InstallSteamCMDTest, FailingSteamCMDReturnsItsExitStatusAndThePasswordIsNeverShown) {
  WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", Record(), 1);
  LogCapture log;
  auto installed = InstallAssettoCorsaServerWithSteamCMD(Root(), "racer", "s3cret word", false);
  std::string text = log.Text();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "exit status 1");
  // Only the script holds the password, never the command line; it is gone after a failure too.
  EXPECT_EQ(ReadFile(Record()).find("s3cret"), std::string::npos);
  EXPECT_EQ(Script(), "600\nlogin racer s3cret word\n");
  EXPECT_FALSE(fs::exists(ScriptPath()));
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
