#pragma once
// The supervisor's process-wide state. main makes the one Supervisor; start-up fills it and hands
// its parts to the steps that need them as parameters, and the console interrupt reads it.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/health_monitor.h"
#include "core/instance_output.h"
#include "core/name_registry.h"
#include "core/server.h"
#include "maintenance/maintenance.h"
#include "notify/notifier.h"
#include "platform/service_manager.h"
#include "ports/ports.h"
#include "store/group_registry.h"

namespace msup::app {

struct Supervisor {
  // The shared game-server folder every instance links to, absolute.
  std::filesystem::path install_path;
  // The game ports handed out to instances' stores, each once.
  portutil::PortAllocator ports;
  // Server identifier -> display name, written by health polls, read by page rewriting.
  core::NameRegistry server_names;
  // Permission groups, kept current by the groups watchers of the stores seeded at start-up.
  store::GroupRegistry groups;
  // Webhook notifications of supervision events; null when servers.yml lists none. Declared
  // before the instances, whose supervision posts to it.
  std::unique_ptr<notify::Notifier> notifier;
  // Writes the instances' captured output (servers.yml log.instances); null when it is not
  // captured. Declared before the instances, whose output it writes.
  std::unique_ptr<core::OutputWriter> output_writer;
  // Position equals Number. Start-up appends on the supervisor's strand, where the interrupt
  // handler also runs; once the front serves, the list no longer changes.
  core::InstanceList instances;
  // Polls every instance on a schedule when servers.yml sets health.interval; null otherwise.
  // Declared after the instances, whose polls it runs: it ends first.
  std::unique_ptr<core::HealthMonitor> monitor;
  // The status token's actions, scheduled restarts and game-file updates; made once every
  // instance has started. Declared after the instances, on which it acts.
  std::unique_ptr<maintenance::Maintenance> maintenance;
  // Set once the supervisor shuts down, before anything else is done about it (on Windows by
  // the console handler's own thread): start-up goes no further and no instance is restarted.
  std::atomic<bool> stopping{false};
  // The service manager that started the supervisor, if any (systemd): told when the front
  // serves and when shutting down begins.
  platform::ServiceManager service;
  // True while start-up reads the configuration and provisions on the blocking thread: file work
  // (and a SteamCMD run) that cannot be cut short. Read and written on the supervisor's strand.
  bool provisioning = false;

  // Interrupts every instance in list order, started or not (Stop also keeps a restart in
  // progress from leaving a process behind); failures are ignored and nothing waits.
  void StopAll() const;
  // As StopAll, but logs "Could not stop server" for each failure. Returns the instances that
  // were interrupted.
  std::vector<const core::Server*> StopAllLogged() const;
  // Ends every instance still running, and whatever it started, at once (after StopAll: at the
  // end of a shutdown's grace), and SteamCMD when an update runs it. Failures are ignored.
  void KillAll() const;
};

}  // namespace msup::app
