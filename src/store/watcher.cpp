#include "store/watcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "platform/folder.h"
#include "util/log.h"
#include "util/path.h"

namespace msup::store {
namespace {

namespace net = boost::asio;

FileInfo InfoOf(const std::string& name, const platform::FileInfo& examined) {
  FileInfo info;
  info.Name = name;
  info.Size = examined.size;
  info.Kind = examined.kind;
  info.Mode = examined.permissions;
  info.ModTimeNs = examined.modified_ns;
  info.IsDir = examined.kind == platform::FileKind::kFolder;
  return info;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.ModTimeNs == b.ModTimeNs && a.Size == b.Size && a.Kind == b.Kind && a.Mode == b.Mode &&
         a.IsDir == b.IsDir;
}

}  // namespace

std::string_view OpString(Op op) {
  switch (op) {
    case Op::kCreate:
      return "CREATE";
    case Op::kWrite:
      return "WRITE";
    case Op::kRemove:
      return "REMOVE";
    case Op::kRename:
      return "RENAME";
    case Op::kChmod:
      return "CHMOD";
    case Op::kMove:
      return "MOVE";
  }
  return "???";
}

std::shared_ptr<Watcher> Watcher::New(net::any_io_executor executor) {
  return std::make_shared<Watcher>(std::move(executor));
}

Watcher::Watcher(net::any_io_executor executor)
    : strand_(net::make_strand(executor)), timer_(strand_), channel_(strand_, 0) {}

Watcher::ListResult Watcher::listName(const std::string& name, Listing& out) {
  auto examined = platform::Stat(pathutil::PathFromUtf8(name));
  if (!examined) {
    return {examined.error().IsNotFound() ? ListStatus::kNameDeleted : ListStatus::kFailed,
            examined.error()};
  }
  out[name] = InfoOf(BaseName(name), *examined);
  if (examined->kind != platform::FileKind::kFolder) return {};
  auto entries = platform::ListFolder(pathutil::PathFromUtf8(name));
  if (!entries) {
    return {entries.error().IsNotFound() ? ListStatus::kNameDeleted : ListStatus::kFailed,
            entries.error()};
  }
  for (const auto& entry : *entries) {
    std::string path = name + "/" + entry.name;
    auto entry_examined = platform::Lstat(pathutil::PathFromUtf8(path));
    if (!entry_examined) {
      return {
          entry_examined.error().IsNotFound() ? ListStatus::kEntryVanished : ListStatus::kFailed,
          entry_examined.error()};
    }
    out[path] = InfoOf(entry.name, *entry_examined);
  }
  return {};
}

Result<> Watcher::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::path absolute =
      std::filesystem::absolute(pathutil::PathFromUtf8(path), ec).lexically_normal();
  if (ec) return Error::FromCode(ec, "abs " + path);
  // "/a/b/" names "/a/b"; a root keeps its separator.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  std::string name = pathutil::Utf8FromPath(absolute);
  // Hidden-ness is only examined for its failure: no ignore-hidden mode is used.
  if (auto examined = platform::Lstat(pathutil::PathFromUtf8(name)); !examined) {
    if (examined.error().IsNotFound())
      return Error::FromCode(examined.error().code(), "isHidden " + name);
    return examined.error();
  }
  Listing listing;
  ListResult listed = listName(name, listing);
  if (listed.status != ListStatus::kOk) return listed.error;
  for (auto& [file, info] : listing) files_[file] = std::move(info);
  names_[name] = false;
  return Ok();
}

void Watcher::SetMaxEvents(int count) {
  std::lock_guard lock(mu_);
  max_events_ = count;
}

void Watcher::FilterOps(std::vector<Op> ops) {
  std::lock_guard lock(mu_);
  ops_ = std::set<Op>(ops.begin(), ops.end());
}

std::vector<Event> Watcher::compare(const Listing& before, const Listing& after) const {
  std::vector<Event> events;
  Listing removed, created;
  for (const auto& [path, info] : before) {
    if (!after.contains(path)) removed.emplace(path, info);
  }
  for (const auto& [path, info] : after) {
    auto old = before.find(path);
    if (old == before.end()) {
      created.emplace(path, info);
      continue;
    }
    if (old->second.ModTimeNs != info.ModTimeNs) events.push_back({Op::kWrite, path, path, info});
    if (old->second.Kind != info.Kind || old->second.Mode != info.Mode) {
      events.push_back({Op::kChmod, path, path, info});
    }
  }
  for (auto r = removed.begin(); r != removed.end();) {
    auto match = std::find_if(created.begin(), created.end(),
                              [&](const auto& c) { return SameFile(r->second, c.second); });
    if (match == created.end()) {
      ++r;
      continue;
    }
    Op op = DirName(r->first) == DirName(match->first) ? Op::kRename : Op::kMove;
    events.push_back({op, match->first, r->first, r->second});
    created.erase(match);
    r = removed.erase(r);
  }
  for (const auto& [path, info] : created) events.push_back({Op::kCreate, path, "", info});
  for (const auto& [path, info] : removed) events.push_back({Op::kRemove, path, path, info});
  return events;
}

net::awaitable<bool> Watcher::handOver(Delivery delivery) {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(delivery),
                                           net::as_tuple(net::use_awaitable));
  co_return !ec;
}

net::awaitable<Watcher::Delivery> Watcher::Receive() {
  auto [ec, delivery] = co_await channel_.async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return Delivery{};
  co_return std::move(delivery);
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    close_requested_ = true;
  }
  // A waiting hand-over fails (cancel), a waiting or later Receive gets kClosed (close).
  channel_.cancel();
  channel_.close();
  // The timer is only touched on the strand; the polling task checks the request after waking.
  net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

bool Watcher::closeRequested() {
  std::lock_guard lock(mu_);
  return close_requested_;
}

Result<> Watcher::Start(std::chrono::nanoseconds interval) {
  if (interval < std::chrono::nanoseconds(1)) {
    return Error::Format("error: duration is less than 1ns");
  }
  {
    std::lock_guard lock(mu_);
    if (running_) return Error::Format("error: watcher is already running");
    if (close_requested_) return Ok();
    running_ = true;
  }
  net::co_spawn(
      strand_, [self = shared_from_this(), interval] { return self->poll(interval); },
      net::detached);
  return Ok();
}

// Each delivery is built as a named local before it is handed over: GCC 12 destroys a braced
// temporary in a co_await expression twice.
net::awaitable<void> Watcher::poll(std::chrono::nanoseconds interval) {
  while (!closeRequested()) {
    // 1. A fresh listing of every watched name.
    std::vector<std::string> names;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, recursive] : names_) names.push_back(name);
    }
    Listing fresh;
    for (const auto& name : names) {
      Listing listing;
      ListResult listed = listName(name, listing);
      switch (listed.status) {
        case ListStatus::kOk:
          fresh.merge(listing);
          break;
        case ListStatus::kNameDeleted: {
          Delivery deleted{
              Delivery::Kind::kError, {}, Error::Format("error: watched file or folder deleted")};
          if (!co_await handOver(std::move(deleted))) co_return;
          std::lock_guard lock(mu_);
          names_.erase(name);
          // The name's previous entries leave with it, so its removal yields no events.
          std::erase_if(files_, [&](const auto& file) {
            return file.first == name || file.first.starts_with(name + "/");
          });
          break;
        }
        case ListStatus::kEntryVanished:
          break;  // the name contributes nothing this cycle
        case ListStatus::kFailed: {
          Delivery failed{Delivery::Kind::kError, {}, listed.error};
          if (!co_await handOver(std::move(failed))) co_return;
          break;
        }
      }
    }
    // 2. Compare and hand the filtered events over, one at a time.
    std::vector<Event> events;
    std::set<Op> ops;
    int max_events;
    {
      std::lock_guard lock(mu_);
      events = compare(files_, fresh);
      ops = ops_;
      max_events = max_events_;
    }
    int passed = 0;
    for (auto& event : events) {
      if (!ops.empty() && !ops.contains(event.Op)) continue;
      if (max_events > 0 && ++passed > max_events) break;
      Delivery passed_on{Delivery::Kind::kEvent, std::move(event), {}};
      if (!co_await handOver(std::move(passed_on))) co_return;
    }
    // 3. The fresh listing becomes the previous one.
    {
      std::lock_guard lock(mu_);
      files_ = std::move(fresh);
    }
    // 4. Wait for the interval; Close cancels the wait.
    timer_.expires_after(interval);
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<void> Consume(std::shared_ptr<Watcher> watcher,
                             std::function<void(const Watcher::Delivery&)> handle) {
  try {
    for (;;) {
      Watcher::Delivery delivery = co_await watcher->Receive();
      if (delivery.kind == Watcher::Delivery::Kind::kClosed) co_return;
      handle(delivery);
    }
  } catch (...) {
    log::Error("recovered from panic", {{"error", CurrentExceptionText()}});
  }
}

}  // namespace msup::store
