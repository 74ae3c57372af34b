#pragma once
// A polling file watcher: every interval it lists the watched paths (a folder and its direct
// entries), compares the listing with the previous one and hands the differences over as events.
// Hand-overs are unbuffered: the polling loop waits until the consumer has taken each event or
// error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace msup::store {

enum class Op { kCreate = 0, kWrite = 1, kRemove = 2, kRename = 3, kChmod = 4, kMove = 5 };
// "CREATE", "WRITE", "REMOVE", "RENAME", "CHMOD", "MOVE".
std::string_view OpString(Op op);

struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  uint32_t Mode = 0;  // st_mode
  int64_t ModTimeNs = 0;
  bool IsDir = false;
};

struct Event {
  store::Op Op = store::Op::kCreate;
  std::string Path;
  std::string OldPath;
  store::FileInfo FileInfo;
};

class Watcher {
 public:
  static std::shared_ptr<Watcher> New();

  // Watches `path` (made absolute) and, when it is a folder, its direct entries. Fails when the
  // path cannot be examined; a missing path gives "isHidden <path>: <reason>".
  Result<> Add(const std::string& path);
  // Events passed on per cycle; 0 or less: no limit.
  void SetMaxEvents(int count);
  // Only events with these operations are passed on; an empty list passes all.
  void FilterOps(std::vector<Op> ops);

  // Runs the polling loop on the calling thread until Close(). Fails at once with
  // "error: duration is less than 1ns" or "error: watcher is already running".
  Result<> Start(std::chrono::nanoseconds interval);
  // Asks the loop to stop; it then marks the watcher closed. Before Start, marks it closed.
  void Close();

  // The consumer side: waits until an event or an error is handed over, or the watcher is closed.
  struct Delivery {
    enum class Kind { kEvent, kError, kClosed } kind;
    Event event;
    Error error;
  };
  Delivery Receive();

 private:
  using Listing = std::map<std::string, FileInfo>;
  enum class ListStatus { kOk, kNameDeleted, kEntryVanished, kFailed };
  struct ListResult {
    ListStatus status = ListStatus::kOk;
    Error error;
  };
  static ListResult listName(const std::string& name, Listing& out);
  // The polling loop of Start; returns once a close was requested.
  void pollUntilClosed(std::chrono::nanoseconds interval);
  std::vector<Event> compare(const Listing& before, const Listing& after) const;
  // Waits until the consumer took the value; false when a close was requested meanwhile.
  bool handOver(Delivery delivery);

  std::mutex mu_;  // the watcher lock: guards the members below
  bool running_ = false;
  std::map<std::string, bool> names_;  // watched path -> recursive (always false here)
  Listing files_;
  std::set<Op> ops_;
  int max_events_ = 0;

  std::mutex chan_mu_;  // guards the hand-over state below
  std::condition_variable chan_cv_;
  std::optional<Delivery> pending_;
  bool close_requested_ = false;
  bool closed_ = false;
};

}  // namespace msup::store
