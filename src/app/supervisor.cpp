#include "app/supervisor.h"

#include "util/log.h"

namespace msup::app {

void Supervisor::StopAll() const {
  for (const auto& server : instances) (void)server->Stop();
}

void Supervisor::StopAllLogged() const {
  for (const auto& server : instances) {
    if (auto stopped = server->Stop(); !stopped) {
      log::Error("Could not stop server", {{"error", stopped.error().message()}});
    }
  }
}

}  // namespace msup::app
