// The instance's game-server folder: installation fallback, private folders, links into the
// shared folder, the system copy and the one-time plugin copies, over two starts.

#include "provision/game_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_info.h"
#include "provision/install.h"
#include "provision/provision_test_env.h"
#include "support/platform_limits.h"
#include "support/temp_dir.h"

namespace msup::provision {
namespace {
namespace fs = std::filesystem;
using namespace testenv;

// Searched for in the captured log word for word, so a change to the logged text has to be made
// here as well.
constexpr const char* kWarning =
    "Could not find or install Assetto Corsa Server using SteamCMD. Creating barebones install.";

// Gives each test a temporary folder that serves as working folder and whose bin is the search
// path for programs. Tests arrange files under it, call Provision() once per simulated start, then
// inspect the instance folder and the log.
class GameFolderTest : public ::testing::Test {
 protected:
  GameFolderTest() : path_(dir_.path() / "bin"), cwd_(dir_.path()) {
    fs::create_directories(dir_.path() / "bin");
    cfg_.Steam.InstallPath = "shared";
  }
  // Provisioning links the instance into the shared folder.
  void SetUp() override {
    // The tests of this fixture read links back, so they are skipped where links cannot be made;
    // GameFolderCopyTest covers that case.
    auto links = msup::testing::ProbeDirLinks();
    SKIP_IF_NOT_SUPPORTED(links);
  }
  fs::path Shared() const { return dir_.path() / "shared"; }
  // Relative, unlike Shared(): it resolves inside the temporary folder only because cwd_ has made
  // that the working folder. Write and Read reach the same files by joining their argument to
  // dir_.
  fs::path Instance() const { return "servers/SERVER_00/assetto"; }
  void Write(const fs::path& relative, const std::string& content) {
    dir_.Write(relative, content);
  }
  std::string Read(const fs::path& relative) const { return ReadFile(dir_.path() / relative); }
  // Performs one start: it finds or prepares the shared folder, then sets up the instance from it.
  // An error from the first step is returned as it is and the instance is left alone.
  Result<> Provision() {
    auto shared = SharedGameFolder(cfg_);
    if (!shared) return shared.error();
    return setupAssettoFolderForServer(cfg_, *shared, Instance());
  }

  void ExpectLayout() {
    for (const char* folder : {"cfg", "results", "logs", "logs/error", "logs/session"}) {
      fs::path path = Instance() / folder;
      // is_directory follows links, so a link to a folder would pass without the second check.
      EXPECT_TRUE(fs::is_directory(path) && !fs::is_symlink(path)) << folder;
    }
    for (const char* link : {"content", "setups", "manager"}) {
      fs::path path = Instance() / link;
      // read_symlink throws on anything but a link, hence ASSERT. It leaves only this helper; the
      // calling test goes on.
      ASSERT_TRUE(fs::is_symlink(path)) << link;
      EXPECT_EQ(fs::read_symlink(path), Shared() / link) << link;
    }
    EXPECT_FALSE(fs::is_symlink(Instance() / "system"));
  }

  // Must stay the first member: path_ and cwd_ are initialised from it, and reverse destruction
  // ends both before the folder object goes.
  msup::testing::TempDir dir_;
  ScopedPath path_;
  ScopedChdir cwd_;
  config::Configuration cfg_;
};

TEST_F(GameFolderTest, MissingInstallFallsBackToTheSkeletonWithAWarning) {
  struct Case {
    const char* name;
    bool fake_steamcmd;  // a steamcmd.sh that exits with status 1, or none on PATH
  };
  for (const Case& c : {Case{"SteamCMDFails", true}, Case{"NoSteamCMD", false}}) {
    SCOPED_TRACE(c.name);
    // Each case must begin without an installation. The skeleton left by the first case contains a
    // system folder, and the second would take that for an installed server and log nothing.
    fs::remove_all(Shared());
    fs::remove_all("servers");
    fs::remove(dir_.path() / "args.txt");
    if (c.fake_steamcmd)
      WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", dir_.path() / "args.txt", 1);

    LogCapture log;
    ASSERT_TRUE(Provision());
    std::string text = log.Text();
    // The attempt is logged even when there is no steamcmd to run, and with the absolute path
    // although the setting is the relative "shared".
    size_t attempt = text.find(
        "Attempting to install the Assetto Corsa Server (steamid: 302550) to " + Shared().string());
    size_t warning = text.find(kWarning);
    EXPECT_NE(attempt, std::string::npos) << text;
    EXPECT_NE(warning, std::string::npos) << text;
    EXPECT_LT(attempt, warning);
    // The fake program leaves args.txt when it runs, so the file tells whether steamcmd was really
    // called.
    EXPECT_EQ(fs::exists(dir_.path() / "args.txt"), c.fake_steamcmd);

    // The exact sizes show that the skeleton's files arrive whole: this one in the shared folder,
    // surfaces.ini below in the instance's own copy of system.
    EXPECT_EQ(Read("shared/manager/ks_tyres.ini").size(), 9329u);
    ExpectLayout();
    EXPECT_EQ(Read("servers/SERVER_00/assetto/system/data/surfaces.ini").size(), 923u);
    // This path runs through the content link, so it also shows that the link leads to the
    // skeleton's cars.
    EXPECT_TRUE(fs::is_directory(Instance() / "content/cars/ks_mazda_787b/skins/02_mazda_18"));
    fs::remove(dir_.path() / "bin/steamcmd.sh");
  }
}

TEST_F(GameFolderTest, PresentSystemInstallsNothingAndAbsolutePathsStayAsGiven) {
  fs::path elsewhere = dir_.path() / "elsewhere/ac";
  // A system folder is enough to count as an installation, even with no files in it.
  fs::create_directories(elsewhere / "system/data");
  cfg_.Steam.InstallPath = elsewhere.string();
  // This steamcmd would succeed, so a needless call would show up only through args.txt, whose
  // absence is checked below.
  WriteFakeProgram(dir_.path() / "bin/steamcmd.sh", dir_.path() / "args.txt", 0);

  LogCapture log;
  ASSERT_TRUE(Provision());
  EXPECT_EQ(log.Text(), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "args.txt"));
  // The instance's private folders must not be created in the shared one.
  EXPECT_FALSE(fs::exists(elsewhere / "cfg"));
  // Links point at the shared folder's entries whether or not they exist there.
  EXPECT_EQ(fs::read_symlink(Instance() / "content"), elsewhere / "content");
  EXPECT_TRUE(fs::is_directory(Instance() / "system/data"));
}

TEST_F(GameFolderTest, RelativeAndEmptyPathsAreTakenFromTheWorkingFolder) {
  // Both candidate folders get a system folder, so no case starts an installation and the log
  // stays empty.
  fs::create_directories(dir_.path() / "system");
  fs::create_directories(Shared() / "system");
  struct Case {
    const char* install_path;
    fs::path shared;
  };
  const Case cases[] = {
      {"", dir_.path()},    {".", dir_.path()},    {"./", dir_.path()},
      {"shared", Shared()}, {"shared/", Shared()}, {"./shared/../shared", Shared()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("install_path \"") + c.install_path + "\"");
    cfg_.Steam.InstallPath = c.install_path;
    LogCapture log;
    auto setup = Provision();
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_EQ(log.Text(), "");
    // Paths compare element by element, not by what they lead to, so the link target must be
    // absolute and normalised: a target that kept "./shared/../shared" would fail. The cases reuse
    // one instance, so the fourth also needs the link moved from the working folder to shared.
    EXPECT_EQ(fs::read_symlink(Instance() / "content"), c.shared / "content");
  }
}

TEST_F(GameFolderTest, SecondStartRenewsLinksAndSystemAndKeepsPluginCopies) {
  Write("shared/system/data/a.ini", "v1");
  Write("shared/stracker/stracker.ini", "shared p1");
  fs::create_directories(Shared() / "content/cars");
  ASSERT_TRUE(Provision());
  ExpectLayout();
  EXPECT_EQ(Read("servers/SERVER_00/assetto/stracker/stracker.ini"), "shared p1");
  EXPECT_EQ(Read("servers/SERVER_00/assetto/system/data/a.ini"), "v1");

  // Between starts: the instance's own changes, new shared content, and links disturbed.
  Write("servers/SERVER_00/assetto/system/hand.ini", "mine");
  Write("servers/SERVER_00/assetto/stracker/stracker.ini", "configured");
  // A plugin folder that exists only in the instance must be left alone and not mentioned in the
  // log.
  Write("servers/SERVER_00/assetto/kissmyrank/own.ini", "no shared twin");
  Write("shared/system/data/a.ini", "v2");
  Write("shared/stracker/stracker.ini", "shared p2");
  // This plugin appears in the shared folder only after the first start, so the second makes its
  // first copy, without the warning that stracker gets.
  Write("shared/realpenalty/rp.ini", "rp");
  // Removes the link itself, not the shared folder it points to.
  fs::remove(Instance() / "setups");
  fs::create_directories(Instance() / "setups");  // an empty folder in a link's place
  fs::remove(Instance() / "manager");
  Write("servers/SERVER_00/assetto/manager", "a file in a link's place");

  // Created after the first start so that the text holds only what the second one logs.
  LogCapture log;
  ASSERT_TRUE(Provision());
  std::string text = log.Text();
  ExpectLayout();
  EXPECT_EQ(Read("servers/SERVER_00/assetto/system/data/a.ini"), "v2");
  EXPECT_EQ(Read("servers/SERVER_00/assetto/system/hand.ini"), "mine");
  EXPECT_EQ(Read("servers/SERVER_00/assetto/stracker/stracker.ini"), "configured");
  EXPECT_EQ(Read("servers/SERVER_00/assetto/realpenalty/rp.ini"), "rp");
  EXPECT_NE(text.find("stracker path already exists (" + (Instance() / "stracker").string() +
                      "). Will not overwrite."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("kissmyrank"), std::string::npos) << text;
  EXPECT_EQ(text.find("realpenalty"), std::string::npos) << text;
  EXPECT_EQ(Read("servers/SERVER_00/assetto/kissmyrank/own.ini"), "no shared twin");
}

// A link left by an earlier start whose target has since been deleted (a junction on Windows,
// which the C++ library there reads as absent) is removed and made again.
TEST_F(GameFolderTest, LinkWhoseTargetIsGoneIsMadeAgain) {
  fs::create_directories(Shared() / "system");
  fs::create_directories(Shared() / "content/cars");
  ASSERT_TRUE(Provision());
  fs::remove_all(Shared() / "content");

  auto again = Provision();
  ASSERT_TRUE(again) << again.error().message();
  auto link = platform::Lstat(Instance() / "content");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->kind, platform::FileKind::kLink);
  fs::create_directories(Shared() / "content/tracks");
  auto shown = platform::Stat(Instance() / "content/tracks");
  EXPECT_TRUE(shown && shown->kind == platform::FileKind::kFolder);
}

// An empty folder in a link's place is replaced, as the test above shows. One with content must
// stop the start with an error that names the path, and its files must remain.
TEST_F(GameFolderTest, RealFolderWithContentWhereALinkGoesFailsClearly) {
  fs::create_directories(Shared() / "system");
  Write("servers/SERVER_00/assetto/content/cars/my_car/data.acd", "copied by hand");

  auto setup = Provision();
  ASSERT_FALSE(setup);
  EXPECT_NE(setup.error().message().find("servers/SERVER_00/assetto/content"), std::string::npos)
      << setup.error().message();
  EXPECT_NE(setup.error().message().find("a folder with content is in the way"), std::string::npos)
      << setup.error().message();
  EXPECT_EQ(Read("servers/SERVER_00/assetto/content/cars/my_car/data.acd"), "copied by hand");
}

// Where the file system cannot hold links (Wine, FAT volumes), the instance gets copies of the
// shared folders, replaced on every start as links are.
class GameFolderCopyTest : public GameFolderTest {
 protected:
  // Replaces the base check with its opposite and does not call it, since the base would skip
  // these tests in the one place where they apply.
  void SetUp() override {
    if (msup::testing::ProbeDirLinks()) GTEST_SKIP() << "links can be made here: nothing is copied";
  }
};

TEST_F(GameFolderCopyTest, CopiesStandInForLinksAndAreRenewedOnEveryStart) {
  Write("shared/system/data/a.ini", "v1");
  Write("shared/content/cars/car.ini", "v1");
  {
    LogCapture log;
    ASSERT_TRUE(Provision());
    EXPECT_NE(log.Text().find("copying it instead"), std::string::npos);
  }
  EXPECT_EQ(Read("servers/SERVER_00/assetto/content/cars/car.ini"), "v1");
  EXPECT_TRUE(fs::is_directory(Instance() / "setups"));  // no shared twin: an empty folder

  Write("shared/content/cars/car.ini", "v2");
  // Shared copies are replaced whole, unlike system, which is merged: a file found only in the
  // instance's content must be gone after the next start.
  Write("servers/SERVER_00/assetto/content/stale.ini", "left by the last start");
  ASSERT_TRUE(Provision());
  EXPECT_EQ(Read("servers/SERVER_00/assetto/content/cars/car.ini"), "v2");
  EXPECT_FALSE(fs::exists(Instance() / "content" / "stale.ini"));
  // Clearing the old copy must not reach into the shared folder.
  EXPECT_EQ(Read("shared/content/cars/car.ini"), "v2");

  // A folder of the user's own (no copy made by a start) is never replaced.
  fs::remove_all(Instance() / "manager");
  Write("servers/SERVER_00/assetto/manager/mine.ini", "by hand");
  ASSERT_FALSE(Provision());
  EXPECT_EQ(Read("servers/SERVER_00/assetto/manager/mine.ini"), "by hand");
}

}  // namespace
}  // namespace msup::provision
