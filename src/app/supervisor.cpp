#include "app/supervisor.h"

#include "util/log.h"

namespace msup::app {

void Supervisor::StopAll() const {
  for (const auto& server : instances) (void)server->Stop();
}

void Supervisor::KillAll() const {
  for (const auto& server : instances) (void)server->Kill();
  if (maintenance) maintenance->Kill();
}

std::vector<const core::Server*> Supervisor::StopAllLogged() const {
  std::vector<const core::Server*> interrupted;
  for (const auto& server : instances) {
    if (auto stopped = server->Stop(); !stopped) {
      log::Error("Could not stop server", {{"error", stopped.error().message()}});
    } else if (server->HasProcess()) {
      // Borrowed pointer: the list keeps ownership, so the result must not outlive its servers.
      interrupted.push_back(server.get());
    }
  }
  return interrupted;
}

}  // namespace msup::app
