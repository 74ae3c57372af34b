#include "store/groups_watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "store/group_registry.h"
#include "store/json_store.h"
#include "store/paths.h"
#include "store/watcher.h"
#include "util/log.h"

namespace msup::store {
namespace {

namespace net = boost::asio;

// The consumer's step: one full reload per event.
void ReloadOnChange(const Watcher::Delivery& delivery, const JSONStore& store,
                    GroupRegistry& registry) {
  if (delivery.kind == Watcher::Delivery::Kind::kError) {
    log::Error("Permission groups watcher error", {{"error", delivery.error.message()}});
    return;
  }
  log::Info("Permission groups watcher found changes to groups, reloading definitions");
  auto groups = store.ListGroups(registry);
  if (!groups) {
    log::Error("Permission groups watcher couldn't list groups",
               {{"error", groups.error().message()}});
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
    GroupRegistry& registry = watch.registry;
    net::co_spawn(watch.executor,
                  Consume(watcher,
                          [store, &registry](const Watcher::Delivery& delivery) {
                            ReloadOnChange(delivery, *store, registry);
                          }),
                  net::detached);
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
