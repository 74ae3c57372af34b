#include "core/name_registry.h"

#include <gtest/gtest.h>

namespace msup::core {
namespace {

using std::chrono::minutes;

TEST(NameRegistry, AnOldIdentifierIsForgottenOnceUnreportedForItsLifetime) {
  NameRegistry names;
  const auto start = std::chrono::steady_clock::now();
  names.Set("http://a", "old", "Before", start);
  names.Set("http://a", "new", "After", start + minutes(1));
  // Pages written before the change still show the name for a while.
  names.Set("http://a", "new", "After", start + NameRegistry::kOldIdLifetime - minutes(1));
  EXPECT_EQ(names.Lookup("old"), "Before");
  names.Set("http://a", "new", "After", start + NameRegistry::kOldIdLifetime);
  EXPECT_EQ(names.Lookup("old"), std::nullopt);
  EXPECT_EQ(names.Lookup("new"), "After");
  // The newest identifier stays, however long ago it was reported.
  names.Set("http://b", "other", "Other", start + NameRegistry::kOldIdLifetime * 5);
  EXPECT_EQ(names.Lookup("new"), "After");
}

TEST(NameRegistry, AnIdentifierBelongsToTheInstanceThatReportedItLast) {
  NameRegistry names;
  const auto now = std::chrono::steady_clock::now();
  names.Set("http://a", "shared", "From A", now);
  names.Set("http://b", "shared", "From B", now);
  EXPECT_EQ(names.Lookup("shared"), "From B");
  // Instance a moving on does not take b's entry with it.
  for (size_t i = 0; i < NameRegistry::kMaxIdsPerInstance * 2; ++i) {
    names.Set("http://a", "a-" + std::to_string(i), "A", now);
  }
  EXPECT_EQ(names.Lookup("shared"), "From B");
  EXPECT_EQ(names.Size(), NameRegistry::kMaxIdsPerInstance + 1);
}

}  // namespace
}  // namespace msup::core
