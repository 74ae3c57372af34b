#pragma once
// The store schema versions: an ordered registry of migrations whose length is the latest
// version. A store's meta value "version" counts the entries applied to it. What each migration
// does belongs to the instance program; the supervisor reads only the length.

#include <span>
#include <string_view>

namespace msup::store {

struct Migration {
  std::string_view name;  // may be empty; the entry still counts
  std::string_view String() const { return name; }
};

// Every registered migration, in order (position n is the version reached by applying it).
std::span<const Migration> Migrations();

// The latest schema version: the number of registered migrations (125).
int LatestSchemaVersion();

}  // namespace msup::store
