#pragma once
// A polling file watcher on an executor: every interval it lists the watched paths (a folder and
// its direct entries), compares the listing with the previous one and hands the differences over
// as events. Hand-overs are unbuffered: the polling task waits, suspended, until the consumer has
// taken each event or error. No thread is ever blocked; the polling task ends when the watcher is
// closed or when the executor's context stops.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_info.h"
#include "util/error.h"

namespace msup::store {

enum class Op { kCreate = 0, kWrite = 1, kRemove = 2, kRename = 3, kChmod = 4, kMove = 5 };
// "CREATE", "WRITE", "REMOVE", "RENAME", "CHMOD", "MOVE".
std::string_view OpString(Op op);

struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  platform::FileKind Kind = platform::FileKind::kOther;
  uint32_t Mode = 0;  // permission bits; a change of these or of Kind is a CHMOD
  int64_t ModTimeNs = 0;
  bool IsDir = false;
};

struct Event {
  store::Op Op = store::Op::kCreate;
  std::string Path;
  std::string OldPath;
  store::FileInfo FileInfo;
};

// Add, SetMaxEvents, FilterOps, Start and Close may be called from any thread. The watcher must
// not outlive the context of its executor.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // The polling task, its timer and its hand-overs run on a strand of `executor`.
  static std::shared_ptr<Watcher> New(boost::asio::any_io_executor executor);
  // Use New: Start and Close need a shared owner.
  explicit Watcher(boost::asio::any_io_executor executor);

  // Watches `path` (made absolute) and, when it is a folder, its direct entries. Fails when the
  // path cannot be examined; a missing path gives "isHidden <path>: <reason>".
  Result<> Add(const std::string& path);
  // Events passed on per cycle; 0 or less: no limit.
  void SetMaxEvents(int count);
  // Only events with these operations are passed on; an empty list passes all.
  void FilterOps(std::vector<Op> ops);

  // Starts the polling task and returns at once. The first cycle compares against the listing
  // taken by Add; each later one follows `interval` after the previous one ended. Fails with
  // "error: duration is less than 1ns" or "error: watcher is already running". After Close,
  // starts nothing.
  Result<> Start(std::chrono::nanoseconds interval);
  // Ends the polling task (a hand-over in progress is dropped) and closes the watcher: Receive
  // then returns kClosed.
  void Close();

  // The consumer side: waits until an event or an error is handed over, or the watcher is closed.
  // May be awaited on any executor, by one consumer at a time.
  struct Delivery {
    enum class Kind { kEvent, kError, kClosed } kind = Kind::kClosed;
    Event event;
    Error error;
  };
  boost::asio::awaitable<Delivery> Receive();

 private:
  using Listing = std::map<std::string, FileInfo>;
  enum class ListStatus { kOk, kNameDeleted, kEntryVanished, kFailed };
  struct ListResult {
    ListStatus status = ListStatus::kOk;
    Error error;
  };
  static ListResult listName(const std::string& name, Listing& out);
  // The polling task of Start; returns once the watcher was closed.
  boost::asio::awaitable<void> poll(std::chrono::nanoseconds interval);
  std::vector<Event> compare(const Listing& before, const Listing& after) const;
  // Waits until the consumer took the value; false when the watcher was closed meanwhile.
  boost::asio::awaitable<bool> handOver(Delivery delivery);
  bool closeRequested();

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;  // used on strand_ only
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Delivery)>
      channel_;  // unbuffered

  std::mutex mu_;  // the watcher lock: guards the members below
  bool running_ = false;
  bool close_requested_ = false;
  std::map<std::string, bool> names_;  // watched path -> recursive (always false here)
  Listing files_;
  std::set<Op> ops_;
  int max_events_ = 0;
};

// A consumer of `watcher`: calls `handle` with every delivery until the watcher is closed. The
// panic guard: a failure escaping `handle` is logged ("recovered from panic", the failure in
// `error`) and ends the consumer only; the watcher then waits at its next hand-over, which nobody
// takes.
boost::asio::awaitable<void> Consume(std::shared_ptr<Watcher> watcher,
                                     std::function<void(const Watcher::Delivery&)> handle);

}  // namespace msup::store
