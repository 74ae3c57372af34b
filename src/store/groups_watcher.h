#pragma once
// The permission groups watcher: keeps a group registry current with the groups/ folder of a
// store's shared folder, which other processes (the instances) change.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

namespace msup::store {

class GroupRegistry;
class JSONStore;
class Watcher;

// How often a groups watcher polls the shared groups folder.
constexpr std::chrono::nanoseconds kGroupsPollInterval = std::chrono::seconds(60);

// Where a store's groups watcher runs and which registry it keeps current. The registry must
// outlive the running of the executor's context (stop or destroy the context first).
struct GroupsWatch {
  boost::asio::any_io_executor executor;
  GroupRegistry& registry;
  std::chrono::nanoseconds interval = kGroupsPollInterval;
};

// For a store whose shared folder differs from its base folder (IsMultiServerStore): logs
// "Initialising JSON store permission groups watching", takes the first listing of groups/ in
// the shared folder on the calling thread, and starts on `watch.executor` a polling task and a
// consumer task. Every CREATE, WRITE or REMOVE event then reloads the registry with ListGroups.
// The tasks hold the store and end when the returned watcher is closed or the context stops.
// Returns null, with nothing started, for a single-folder store, and when the folder cannot be
// watched (logged as "Could not watch shared store for permissions group changes"). Callable
// from any thread.
std::shared_ptr<Watcher> WatchGroups(std::shared_ptr<const JSONStore> store,
                                     const GroupsWatch& watch);

}  // namespace msup::store
