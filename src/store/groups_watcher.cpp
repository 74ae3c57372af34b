#include "store/groups_watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "store/group_registry.h"
#include "store/json_store.h"
#include "store/paths.h"
#include "store/watcher.h"
#include "util/log.h"

namespace msup::store {
namespace {

namespace net = boost::asio;

// The consumer: one full reload per event, until the watcher is closed.
net::awaitable<void> ReloadOnChanges(std::shared_ptr<Watcher> watcher,
                                     std::shared_ptr<const JSONStore> store,
                                     GroupRegistry& registry) {
  // The panic guard: a failure escaping the loop is reported and ends the consumer only; its
  // watcher then waits at the next hand-over, which nobody takes.
  try {
    for (;;) {
      Watcher::Delivery delivery = co_await watcher->Receive();
      switch (delivery.kind) {
        case Watcher::Delivery::Kind::kEvent: {
          log::Info("Permission groups watcher found changes to groups, reloading definitions");
          auto groups = store->ListGroups(registry);
          if (!groups) {
            log::Error("Permission groups watcher couldn't list groups",
                       {{"error", groups.error().message()}});
          }
          break;
        }
        case Watcher::Delivery::Kind::kError:
          log::Error("Permission groups watcher error", {{"error", delivery.error.message()}});
          break;
        case Watcher::Delivery::Kind::kClosed:
          co_return;
      }
    }
  } catch (const std::exception& e) {
    log::Error("recovered from panic", {{"error", e.what()}});
  } catch (...) {
    log::Error("recovered from panic", {{"error", "unknown exception"}});
  }
}

}  // namespace

std::shared_ptr<Watcher> WatchGroups(std::shared_ptr<const JSONStore> store,
                                     const GroupsWatch& watch) {
  if (!store->IsMultiServerStore()) return nullptr;
  log::Info("Initialising JSON store permission groups watching");
  auto watcher = Watcher::New(watch.executor);
  Result<> watched = watcher->Add(JoinPath({store->shared(), "groups"}));
  if (watched) {
    watcher->SetMaxEvents(0);
    watcher->FilterOps({Op::kCreate, Op::kWrite, Op::kRemove});
    net::co_spawn(watch.executor, ReloadOnChanges(watcher, store, watch.registry), net::detached);
    watched = watcher->Start(watch.interval);
    if (!watched) watcher->Close();  // ends the consumer
  }
  if (!watched) {
    log::Error("Could not watch shared store for permissions group changes",
               {{"error", watched.error().message()}});
    return nullptr;
  }
  return watcher;
}

}  // namespace msup::store
