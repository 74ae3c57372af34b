// Dedicated-server installation: the skeleton with the embedded stock files, and no SteamCMD on
// PATH.

#include "provision/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "provision/provision_test_env.h"
#include "provision/stock_data.h"
#include "support/temp_dir.h"

namespace msup::provision {
namespace {
namespace fs = std::filesystem;
using namespace testenv;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : path_(dir_.path() / "bin") { fs::create_directories(dir_.path() / "bin"); }
  fs::path Root() const { return dir_.path() / "ac"; }
  fs::path Record() const { return dir_.path() / "args.txt"; }

  msup::testing::TempDir dir_;
  ScopedPath path_;
};

const char* const kSkeletonEntries[] = {"cfg",     "content", "logs",  "manager",
                                        "results", "setups",  "system"};

TEST_F(InstallTest, SkeletonLaysOutFoldersStockFilesAndSkinFolders) {
  ASSERT_TRUE(InstallBareBonesAssettoCorsaServer(Root()));

  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(Root())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    top.insert(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::set<std::string>(std::begin(kSkeletonEntries), std::end(kSkeletonEntries)));
  for (const char* folder : {"system/data", "content/cars", "content/tracks", "content/weather"}) {
    EXPECT_TRUE(fs::is_directory(Root() / folder)) << folder;
  }

  std::string surfaces = ReadFile(Root() / "system/data/surfaces.ini");
  EXPECT_EQ(surfaces, ReadFile(fs::path(MSUP_SOURCE_DIR) / "src/provision/data/surfaces.ini"));
  EXPECT_EQ(surfaces.size(), 923u);
  EXPECT_EQ(surfaces.substr(0, 13), "[SURFACE_0]\r\n");
  EXPECT_EQ(CountOf(surfaces, "\n"), CountOf(surfaces, "\r\n"));

  std::string tyres = ReadFile(Root() / "manager/ks_tyres.ini");
  EXPECT_EQ(tyres, ReadFile(fs::path(MSUP_SOURCE_DIR) / "src/provision/data/ks_tyres.ini"));
  EXPECT_EQ(tyres.size(), 9329u);
  EXPECT_EQ(tyres.find('\r'), std::string::npos);
  EXPECT_EQ(tyres.rfind("README=Insert your mod's data in mod_tyres.ini\n\n", 0), 0u);

  // Every folder below content/cars is a table row or a car folder above one.
  const auto& rows = stockSkinFolders();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "content/cars/ks_mazda_787b/skins");
  EXPECT_EQ(rows[1], "content/cars/ks_mazda_787b/skins/02_mazda_18");
  std::set<std::string> expected;
  for (std::string_view row : rows) {
    for (fs::path p(row); p != "content/cars"; p = p.parent_path()) {
      expected.insert(p.generic_string());
    }
  }
  std::set<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(Root() / "content/cars")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    made.insert(fs::relative(entry.path(), Root()).generic_string());
  }
  EXPECT_EQ(made, expected);
  EXPECT_TRUE(made.contains("content/cars/ks_porsche_919_hybrid_2016/skins/00_lms_02/thumbnail"));
}

// The stock skin table: one group per car of ks_tyres.ini (the group row, then the car's skins),
// the 787B first with 02_mazda_18 leading, and one row deeper for the 919's thumbnail. 10 skins
// of the full stock set are still unknown: 2277 rows of the stock set's 2287.
TEST(StockSkinFolders, OneGroupWithSkinsPerStockCar) {
  std::set<std::string> tyre_cars;
  std::string_view tyres = defaultTyresIni();
  for (size_t at = tyres.find("\n["); at != std::string_view::npos;
       at = tyres.find("\n[", at + 1)) {
    size_t end = tyres.find(']', at);
    tyre_cars.insert(std::string(tyres.substr(at + 2, end - at - 2)));
  }
  ASSERT_EQ(tyre_cars.size(), 178u);

  const auto& rows = stockSkinFolders();
  EXPECT_EQ(rows.size(), 2277u);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "content/cars/ks_mazda_787b/skins");
  EXPECT_EQ(rows[1], "content/cars/ks_mazda_787b/skins/02_mazda_18");

  std::vector<std::string> group_order;
  std::map<std::string, size_t> skins_per_car;
  std::set<std::string> seen;
  size_t skin_rows = 0;
  std::vector<std::string> deeper;
  for (std::string_view row : rows) {
    EXPECT_TRUE(seen.insert(std::string(row)).second) << "repeated row " << row;
    std::vector<std::string> parts;
    for (const auto& part : fs::path(row)) parts.push_back(part.string());
    ASSERT_GE(parts.size(), 4u) << row;
    ASSERT_EQ(parts[0] + "/" + parts[1], "content/cars") << row;
    ASSERT_EQ(parts[3], "skins") << row;
    if (parts.size() == 4) {
      group_order.push_back(parts[2]);
      continue;
    }
    // Every other row belongs to the group right above it.
    ASSERT_FALSE(group_order.empty()) << row;
    EXPECT_EQ(parts[2], group_order.back()) << row;
    if (parts.size() == 5) {
      ++skins_per_car[parts[2]];
      ++skin_rows;
    } else {
      EXPECT_TRUE(seen.contains(fs::path(row).parent_path().string())) << row;
      deeper.emplace_back(row);
    }
  }
  EXPECT_EQ(std::set<std::string>(group_order.begin(), group_order.end()), tyre_cars);
  EXPECT_EQ(group_order.size(), 178u);
  EXPECT_EQ(skin_rows, 2098u);
  EXPECT_EQ(deeper, std::vector<std::string>{
                        "content/cars/ks_porsche_919_hybrid_2016/skins/00_lms_02/thumbnail"});
  for (const std::string& car : tyre_cars) {
    EXPECT_GT(skins_per_car[car], 0u) << car << " has no stock skin";
  }
}

TEST_F(InstallTest, SkeletonOnAFolderWithSystemChangesNothing) {
  fs::create_directories(Root());
  { std::ofstream(Root() / "system") << "a file counts as installed"; }
  EXPECT_TRUE(IsAssettoInstalled(Root()));
  ASSERT_TRUE(InstallBareBonesAssettoCorsaServer(Root()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Root()), fs::directory_iterator()), 1);
}

// (SteamCMD through a fake shell script: install_steamcmd_posix_test.cpp.)

TEST_F(InstallTest, NoSteamCMDOnPathStartsNothing) {
  LogCapture log;
  auto installed = InstallAssettoCorsaServerWithSteamCMD(Root(), "", "", false);
  std::string text = log.Text();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(IsSteamCMDNotFound(installed.error()));
  EXPECT_EQ(installed.error().message(), "rdsk: steamcmd was not found in $PATH");
  EXPECT_NE(text.find("Attempting to install"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(Root()));
}

}  // namespace
}  // namespace msup::provision
