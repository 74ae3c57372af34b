#pragma once
// A JSON store on a fresh temporary folder: its base folder is "base" and its shared folder
// "shared" below it, neither made in advance (the store makes what it writes into).

#include <gtest/gtest.h>

#include <string>

#include "store/json_store.h"
#include "support/temp_dir.h"

namespace msup::store {

class StoreFixture : public ::testing::Test {
 protected:
  std::string Base() const { return (dir_.path() / "base").string(); }
  std::string Shared() const { return (dir_.path() / "shared").string(); }

  msup::testing::TempDir dir_;
  JSONStore store_{Base(), Shared()};
};

}  // namespace msup::store
