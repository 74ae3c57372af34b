#include "app/shutdown.h"

#include <unistd.h>

#include <cstdio>

#include "util/log.h"

namespace msup::app {

void Instances::Append(std::unique_ptr<core::Server> server) {
  std::lock_guard lock(mu_);
  servers_.push_back(std::move(server));
}

size_t Instances::Size() const {
  std::lock_guard lock(mu_);
  return servers_.size();
}

core::Server* Instances::At(size_t number) const {
  std::lock_guard lock(mu_);
  return servers_.at(number).get();
}

void Instances::StopAll() const {
  std::lock_guard lock(mu_);
  // Stop() on every record, started or not: it also keeps a restart in progress from leaving a
  // new process behind. A record without a process succeeds without sending anything.
  for (const auto& server : servers_) (void)server->Stop();
}

void Instances::StopAllLogged() const {
  std::lock_guard lock(mu_);
  for (const auto& server : servers_) {
    if (auto stopped = server->Stop(); !stopped) {
      log::Error("Could not stop server", {{"error", stopped.error().message()}});
    }
  }
}

void ShutDownOnInterrupt(const Instances& instances) {
  log::Info("^C detected, shutting down cleanly");
  instances.StopAllLogged();
  // The instances end on their own; nothing waits for them. _exit skips the destructors of
  // the io_context and its threads, which are still running start-up, serving or supervision.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace msup::app
