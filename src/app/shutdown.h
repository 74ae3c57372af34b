#pragma once
// The instance list as start-up fills it, and the two ways of interrupting its instances: the
// stop-all step before a fatal exit, and the console interrupt watcher.

#include <cstddef>
#include <memory>
#include <mutex>

#include "core/server.h"

namespace msup::app {

// The process-wide instance list. Start-up appends to it while the interrupt watcher may read
// it from another thread, so every access before serving goes through the mutex. Once the front
// serves, the list no longer changes and List() may be read without the lock.
class Instances {
 public:
  void Append(std::unique_ptr<core::Server> server);
  size_t Size() const;
  // The record at `number`; records are never moved or removed, so the pointer stays valid.
  core::Server* At(size_t number) const;
  // For the front, once start-up has appended every record.
  const core::InstanceList& List() const { return servers_; }

  // The stop-all step: interrupts every started instance in list order; failures are ignored
  // and nothing waits for the processes to end.
  void StopAll() const;
  // The watcher's step: as StopAll, but logs "Could not stop server" for each failure.
  void StopAllLogged() const;

 private:
  mutable std::mutex mu_;
  core::InstanceList servers_;  // Guarded by mu_ during start-up.
};

// What the interrupt watcher does on the first Ctrl+C: logs "^C detected, shutting down
// cleanly", interrupts every started instance and ends the process with status 0 at once.
[[noreturn]] void ShutDownOnInterrupt(const Instances& instances);

}  // namespace msup::app
