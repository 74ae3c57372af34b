#include "store/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "store/group_registry.h"
#include "store/groups.h"
#include "store/groups_watcher.h"
#include "store/json_store.h"
#include "store/record_format.h"
#include "support/temp_dir.h"

namespace msup::store {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPoll = 10ms;
constexpr auto kDeadline = 10s;

// Runs `ioc` on this thread until `done` holds or kDeadline passes.
template <class Pred>
bool RunUntil(net::io_context& ioc, Pred done) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (ioc.stopped() || std::chrono::steady_clock::now() >= until) return false;
    ioc.run_one_for(kPoll);
  }
  return true;
}

// Closes `watcher` and runs `ioc` until every task of the watch has ended; false when work is
// still left after kDeadline.
bool CloseAndDrain(net::io_context& ioc, Watcher& watcher) {
  watcher.Close();
  ioc.run_for(kDeadline);
  return ioc.stopped();
}

void SetModTime(const fs::path& path, int64_t seconds) {
  const auto when = fs::file_time_type::clock::from_sys(
      std::chrono::sys_time<std::chrono::seconds>(std::chrono::seconds(seconds)));
  std::error_code ec;
  fs::last_write_time(path, when, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// Starts a watcher's polling task and a consumer that records every delivery, both on one
// io_context that the test runs on its own thread while it waits.
class RunningWatcher {
 public:
  RunningWatcher(net::io_context& ioc, std::shared_ptr<Watcher> watcher)
      : ioc_(ioc), watcher_(std::move(watcher)) {
    started_ = watcher_->Start(kPoll);
    net::co_spawn(ioc_, consume(), net::detached);
  }
  ~RunningWatcher() {
    EXPECT_TRUE(CloseAndDrain(ioc_, *watcher_)) << "the watch did not end when closed";
    EXPECT_TRUE(consumer_ended_);
  }
  bool Saw(Op op, const fs::path& path, const fs::path& old_path = {}) {
    return RunUntil(ioc_, [&] {
      for (const Event& e : events_) {
        // Compared as paths: "w/a.txt" and "w\\a.txt" name one file on Windows.
        if (e.Op == op && fs::path(e.Path) == path &&
            (old_path.empty() || fs::path(e.OldPath) == old_path)) {
          return true;
        }
      }
      return false;
    });
  }
  bool SawError(const std::string& text) {
    return RunUntil(
        ioc_, [&] { return std::find(errors_.begin(), errors_.end(), text) != errors_.end(); });
  }
  const std::vector<Event>& Events() const { return events_; }
  Result<> started_ = Ok();

 private:
  net::awaitable<void> consume() {
    for (;;) {
      Watcher::Delivery d = co_await watcher_->Receive();
      if (d.kind == Watcher::Delivery::Kind::kClosed) break;
      if (d.kind == Watcher::Delivery::Kind::kEvent) events_.push_back(d.event);
      if (d.kind == Watcher::Delivery::Kind::kError) errors_.push_back(d.error.message());
    }
    consumer_ended_ = true;
  }

  net::io_context& ioc_;
  std::shared_ptr<Watcher> watcher_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
  bool consumer_ended_ = false;
};

// A watcher on a fresh io_context, for the folder w/ of a temporary folder.
class WatcherTest : public ::testing::Test {
 protected:
  msup::testing::TempDir dir_;
  const fs::path folder_ = dir_.path() / "w";
  net::io_context ioc_;  // outlives the watcher
  std::shared_ptr<Watcher> watcher_ = Watcher::New(ioc_.get_executor());
};

TEST_F(WatcherTest, ReportsEachKindOfChange) {
  fs::create_directories(folder_);
  ASSERT_TRUE(watcher_->Add(folder_.string()));
  RunningWatcher running(ioc_, watcher_);
  ASSERT_TRUE(running.started_);

  const fs::path a = folder_ / "a.txt", b = folder_ / "b.txt";
  dir_.Write("w/a.txt", "one");
  ASSERT_TRUE(running.Saw(Op::kCreate, a));
  EXPECT_TRUE(running.Saw(Op::kWrite, folder_));  // the folder's own time changed

  auto again = watcher_->Start(kPoll);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "error: watcher is already running");

  SetModTime(a, 1000000000);
  ASSERT_TRUE(running.Saw(Op::kWrite, a));
  // Read-only: a change of the bits on every platform (Windows keeps only that one).
  fs::permissions(a, fs::perms::owner_read);
  ASSERT_TRUE(running.Saw(Op::kChmod, a));
  fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write);
  // Writable again (seen before the rename, so that both names carry the same facts).
  auto chmods = [&] {
    return std::count_if(running.Events().begin(), running.Events().end(), [&](const Event& e) {
      return e.Op == Op::kChmod && fs::path(e.Path) == a;
    });
  };
  ASSERT_TRUE(RunUntil(ioc_, [&] { return chmods() >= 2; }));
  fs::rename(a, b);
  ASSERT_TRUE(running.Saw(Op::kRename, b, a));
  fs::remove(b);
  ASSERT_TRUE(running.Saw(Op::kRemove, b));
  for (const Event& e : running.Events()) {
    EXPECT_NE(e.Op, Op::kMove) << e.Path;
    EXPECT_FALSE(e.Op == Op::kCreate && e.Path == b.string()) << "rename seen as create";
  }
}

TEST_F(WatcherTest, FilterDropsOtherOperations) {
  dir_.Write("w/a.txt", "one");
  ASSERT_TRUE(watcher_->Add(folder_.string()));
  watcher_->FilterOps({Op::kCreate, Op::kRemove});
  RunningWatcher running(ioc_, watcher_);
  fs::permissions(folder_ / "a.txt", fs::perms::owner_read);
  fs::rename(folder_ / "a.txt", folder_ / "c.txt");
  dir_.Write("w/z.txt", "");
  ASSERT_TRUE(running.Saw(Op::kCreate, folder_ / "z.txt"));
  for (const Event& e : running.Events()) {
    EXPECT_TRUE(e.Op == Op::kCreate || e.Op == Op::kRemove) << OpString(e.Op);
  }
}

TEST_F(WatcherTest, WatchedFolderDeletedIsReportedOnce) {
  dir_.Write("w/a.txt", "one");
  ASSERT_TRUE(watcher_->Add(folder_.string()));
  RunningWatcher running(ioc_, watcher_);
  // Moved away in one step, so that no cycle sees the folder half emptied.
  fs::rename(folder_, dir_.path() / "gone");
  ASSERT_TRUE(running.SawError("error: watched file or folder deleted"));
  EXPECT_TRUE(running.Events().empty());
}

TEST_F(WatcherTest, SetupErrors) {
  const std::string missing = (dir_.path() / "missing").string();
  auto added = watcher_->Add(missing);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().IsNotFound());
  EXPECT_EQ(added.error().message().rfind("isHidden " + missing + ": ", 0), 0u)
      << added.error().message();

  auto started = watcher_->Start(0ns);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "error: duration is less than 1ns");

  // Closed before it ran: a start runs nothing and the consumer learns of the close.
  watcher_->Close();
  EXPECT_TRUE(watcher_->Start(kPoll));
  Watcher::Delivery::Kind kind = Watcher::Delivery::Kind::kEvent;
  net::co_spawn(ioc_, watcher_->Receive(),
                [&](std::exception_ptr, Watcher::Delivery d) { kind = d.kind; });
  ioc_.run_for(kDeadline);
  EXPECT_TRUE(ioc_.stopped());
  EXPECT_EQ(kind, Watcher::Delivery::Kind::kClosed);

  EXPECT_EQ(OpString(Op::kCreate), "CREATE");
  EXPECT_EQ(OpString(Op::kMove), "MOVE");
}

TEST_F(WatcherTest, MaxEventsCutsEachCycle) {
  fs::create_directories(folder_);
  ASSERT_TRUE(watcher_->Add(folder_.string()));
  watcher_->FilterOps({Op::kCreate});
  watcher_->SetMaxEvents(1);
  // Three files appear before the first cycle: it passes one creation on and drops the others,
  // which later cycles do not report again.
  for (const char* name : {"w/a.txt", "w/b.txt", "w/c.txt"}) dir_.Write(name, "x");
  RunningWatcher running(ioc_, watcher_);
  ASSERT_TRUE(RunUntil(ioc_, [&] { return !running.Events().empty(); }));
  dir_.Write("w/d.txt", "x");
  ASSERT_TRUE(running.Saw(Op::kCreate, folder_ / "d.txt"));
  ASSERT_EQ(running.Events().size(), 2u);
  EXPECT_NE(running.Events()[0].Path, running.Events()[1].Path);
}

TEST_F(WatcherTest, ConsumerPanicEndsOnlyTheConsumer) {
  dir_.Write("w/a.txt", "one");
  ASSERT_TRUE(watcher_->Add(folder_.string()));
  int handled = 0;
  bool consumer_ended = false;
  ::testing::internal::CaptureStderr();
  net::co_spawn(ioc_,
                Consume(watcher_,
                        [&](const Watcher::Delivery&) {
                          ++handled;
                          throw std::runtime_error("bad record");
                        }),
                [&](std::exception_ptr escaped) { consumer_ended = !escaped; });
  ASSERT_TRUE(watcher_->Start(kPoll));
  dir_.Write("w/b.txt", "two");
  // The failure ends the consumer without escaping it; the watcher lives on, waiting at a
  // hand-over that nobody takes, until it is closed.
  ASSERT_TRUE(RunUntil(ioc_, [&] { return consumer_ended; }));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(CloseAndDrain(ioc_, *watcher_)) << "the watch did not end when closed";
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(" ERROR recovered from panic error=\"bad record\""), std::string::npos)
      << logged;
}

Group MakeGroup(const std::string& id, const std::string& name, std::set<Permission> permissions) {
  Group group;
  group.Name = name;
  group.Permissions = std::make_shared<GroupPermissions>();
  group.Permissions->ID = *ParseUuid(id);
  group.Permissions->Permissions = std::move(permissions);
  return group;
}

TEST(Groups, FileFormatRoundTrips) {
  Group group = MakeGroup("cb1cddec-b92e-4d8f-8df6-54a631423aed", "Public",
                          {"races.view", "accounts.manage"});
  group.Updated = *Timestamp::Parse("2026-01-02T03:04:05.25+01:00");
  std::string bytes = EncodeRecord(EncodeGroup(group));
  EXPECT_EQ(bytes,
            R"({"Created":"0001-01-01T00:00:00Z","Updated":"2026-01-02T03:04:05.25+01:00",)"
            R"("Deleted":"0001-01-01T00:00:00Z","Name":"Public","Description":"",)"
            R"("EditLocked":false,"DeleteLocked":false,"Permissions":{"Permissions":)"
            R"({"accounts.manage":{},"races.view":{}},"ID":[203,28,221,236,185,46,77,143,141,)"
            R"(246,84,166,49,66,58,237]}})"
            "\n");
  auto back = DecodeGroup(*DecodeRecord(bytes));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Permissions->ID, kPublicGroupID);
  EXPECT_EQ(back->Permissions->Permissions, group.Permissions->Permissions);
  EXPECT_EQ(back->Updated.Format(), "2026-01-02T03:04:05.25+01:00");
  EXPECT_TRUE(back->Deleted.IsZero());
}

TEST(Groups, RegistryLookups) {
  GroupRegistry registry;
  EXPECT_EQ(registry.Name(kNoAccessGroupID), "No Access");
  auto unknown = *ParseUuid("99999999-0000-0000-0000-000000000001");
  EXPECT_EQ(registry.Name(unknown), "Unknown");
  EXPECT_FALSE(registry.HasPermission(unknown, "races.view"));

  registry.Register(MakeGroup("99999999-0000-0000-0000-000000000002", "Marshals", {"races.view"}));
  auto marshals = *ParseUuid("99999999-0000-0000-0000-000000000002");
  EXPECT_EQ(registry.Name(marshals), "Marshals");
  EXPECT_TRUE(registry.HasPermission(marshals, "races.view"));
  EXPECT_FALSE(registry.HasPermission(marshals, "races.edit"));

  // Even a registered No Access group grants nothing.
  registry.Register(MakeGroup("00000000-0000-0000-0000-000000000000", "Odd", {"races.view"}));
  EXPECT_FALSE(registry.HasPermission(kNoAccessGroupID, "races.view"));
  EXPECT_EQ(registry.Name(kNoAccessGroupID), "No Access");
}

TEST(Groups, ListGroupsSkipsBadAndDeletedGroupsAndKeepsTheirEntries) {
  msup::testing::TempDir dir;
  JSONStore store((dir.path() / "base").string(), (dir.path() / "shared").string());
  GroupRegistry registry;
  Group live = MakeGroup("99999999-0000-0000-0000-000000000010", "Live", {"a.b"});
  Group doomed = MakeGroup("99999999-0000-0000-0000-000000000011", "Doomed", {"a.b"});
  ASSERT_TRUE(store.UpsertGroup(live, registry));
  ASSERT_TRUE(store.UpsertGroup(doomed, registry));
  dir.Write("shared/groups/broken.json", "{\"Name\":");
  dir.Write("shared/groups/nopermissions.json", "{\"Name\":\"None\"}");
  auto listed = store.ListGroups(registry);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);

  // Soft-deleted elsewhere: the file changes, the registry keeps the previous entry.
  Group deleted = doomed;
  deleted.Deleted = Timestamp::Now();
  deleted.Name = "Changed";
  ASSERT_TRUE(store.encodeFile(store.shared(), "groups/99999999-0000-0000-0000-000000000011.json",
                               EncodeGroup(deleted)));
  listed = store.ListGroups(registry);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Name, "Live");
  EXPECT_EQ(registry.Name(doomed.Permissions->ID), "Doomed");

  auto missing = store.FindGroupByID(*ParseUuid("99999999-0000-0000-0000-0000000000ff"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rdsk: group not found");
}

TEST(Groups, UpsertRegistersBeforeWritingAndDeleteReplacesTheEntry) {
  msup::testing::TempDir dir;
  JSONStore store((dir.path() / "base").string(), (dir.path() / "shared").string());
  GroupRegistry registry;
  Group group = MakeGroup("99999999-0000-0000-0000-000000000040", "Stewards", {"a.b"});
  const GroupID id = group.Permissions->ID;

  // The write fails (groups/ is a file), yet the registry already holds the group.
  dir.Write("shared/groups", "not a folder");
  EXPECT_FALSE(store.UpsertGroup(group, registry));
  ASSERT_NE(registry.Lookup(id), nullptr);
  EXPECT_EQ(registry.Name(id), "Stewards");
  EXPECT_FALSE(group.Updated.IsZero());

  fs::remove(dir.path() / "shared/groups");
  group.Name = "Chief Stewards";
  ASSERT_TRUE(store.UpsertGroup(group, registry));
  auto before = registry.Lookup(id);
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(before->Deleted.IsZero());

  // Deleting soft-deletes the file and replaces the entry with the deleted record; it does not
  // remove it, and the entry read before stays as it was.
  ASSERT_TRUE(store.DeleteGroup(id, registry));
  auto after = registry.Lookup(id);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_FALSE(after->Deleted.IsZero());
  EXPECT_EQ(after->Name, "Chief Stewards");
  EXPECT_TRUE(before->Deleted.IsZero());
  auto file = store.FindGroupByID(id);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE(file->Deleted.IsZero());
}

TEST(Groups, ListGroupsReadsEachNameAsTheGroupLookupDoes) {
  msup::testing::TempDir dir;
  JSONStore store((dir.path() / "base").string(), (dir.path() / "shared").string());
  GroupRegistry registry;
  Group live = MakeGroup("99999999-0000-0000-0000-000000000030", "Live", {"a.b"});
  ASSERT_TRUE(store.UpsertGroup(live, registry));
  // Valid groups under names that no lookup of an identifier would read: not a UUID, a UUID in
  // another form than the canonical file name, and a UUID in upper case.
  const std::pair<const char*, const char*> kStrays[] = {
      {"stewards.json", "99999999-0000-0000-0000-000000000031"},
      {"99999999000000000000000000000032.json", "99999999-0000-0000-0000-000000000032"},
      {"9999999A-0000-0000-0000-000000000033.json", "9999999a-0000-0000-0000-000000000033"},
  };
  for (const auto& [file, id] : kStrays) {
    dir.Write(fs::path("shared/groups") / file,
              EncodeRecord(EncodeGroup(MakeGroup(id, "Stray", {"a.b"}))));
  }
  // Where file names ignore letter case (Windows), the lookup of the upper-case UUID's
  // canonical name reads that file: it is then no stray.
  const bool names_ignore_case = fs::exists(dir.path() / "shared/groups/STEWARDS.JSON");
  auto listed = store.ListGroups(registry);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), names_ignore_case ? 2u : 1u);
  EXPECT_EQ(listed->front().Name, "Live");
  for (const auto& [file, id] : kStrays) {
    const bool read = names_ignore_case && std::string(file).rfind("9999999A", 0) == 0;
    EXPECT_EQ(registry.Name(*ParseUuid(id)), read ? "Stray" : "Unknown") << file;
  }
}

TEST(Groups, PermissionValuesAreEmptyRecords) {
  struct Case {
    const char* value;
    bool ok;
  };
  // Members of the empty record are ignored like any unknown member; null leaves it empty.
  const Case cases[] = {{"{}", true},    {"null", true}, {R"({"x":1})", true}, {"1", false},
                        {"true", false}, {"[]", false},  {R"("yes")", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto json = DecodeRecord(std::string(R"({"Name":"G","Permissions":{"Permissions":{"a.b":)") +
                             c.value + R"(},"ID":[1]}})");
    ASSERT_TRUE(json);
    auto group = DecodeGroup(*json);
    ASSERT_EQ(bool(group), c.ok);
    if (group) {
      EXPECT_EQ(group->Permissions->Permissions, std::set<Permission>{"a.b"});
    }
  }
  // And a group with such a permission is neither listed nor registered.
  msup::testing::TempDir dir;
  JSONStore store((dir.path() / "base").string(), (dir.path() / "shared").string());
  GroupRegistry registry;
  dir.Write("shared/groups/99999999-0000-0000-0000-000000000034.json",
            R"({"Name":"Odd","Permissions":{"Permissions":{"a.b":true},)"
            R"("ID":[153,153,153,153,0,0,0,0,0,0,0,0,0,0,0,52]}})");
  auto listed = store.ListGroups(registry);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(registry.Name(*ParseUuid("99999999-0000-0000-0000-000000000034")), "Unknown");
}

// A store over base/ and shared/ of a temporary folder, watched on a fresh io_context.
class GroupsWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Watcher> Watch(GroupRegistry& registry) {
    return WatchGroups(store_, {ioc_.get_executor(), registry, kPoll});
  }

  msup::testing::TempDir dir_;
  std::shared_ptr<JSONStore> store_ = std::make_shared<JSONStore>(
      (dir_.path() / "base").string(), (dir_.path() / "shared").string());
  net::io_context ioc_;
};

TEST_F(GroupsWatchTest, ReloadsTheRegistryOnChanges) {
  fs::create_directories(dir_.path() / "shared" / "groups");
  GroupRegistry registry;
  ::testing::internal::CaptureStderr();
  auto watcher = Watch(registry);
  ASSERT_TRUE(watcher);

  // Another process writes the group file. Its time is set to one no listing has seen, so that
  // a rewrite within the file system's time granularity still counts as a change.
  JSONStore other(store_->base(), store_->shared());
  Group group = MakeGroup("99999999-0000-0000-0000-000000000020", "Stewards", {"x.y"});
  const fs::path file = dir_.path() / "shared/groups/99999999-0000-0000-0000-000000000020.json";
  int64_t mtime = 1000000000;
  auto write_until_seen = [&](const std::string& name) {
    group.Name = name;
    EXPECT_TRUE(other.encodeFile(other.shared(), file.lexically_relative(other.shared()).string(),
                                 EncodeGroup(group)));
    SetModTime(file, ++mtime);
    return RunUntil(ioc_, [&] { return registry.Name(group.Permissions->ID) == name; });
  };
  EXPECT_TRUE(write_until_seen("Stewards"));
  EXPECT_TRUE(write_until_seen("Chief Stewards"));

  EXPECT_TRUE(CloseAndDrain(ioc_, *watcher)) << "the watch did not end when closed";
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(" INFO Initialising JSON store permission groups watching\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" INFO Permission groups watcher found changes to groups, reloading "
                        "definitions\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(" ERROR "), std::string::npos) << logged;
}

TEST_F(GroupsWatchTest, StartedFromAnotherThreadEndsWithItsContext) {
  fs::create_directories(dir_.path() / "shared" / "groups");
  auto registry = std::make_unique<GroupRegistry>();
  auto work = net::make_work_guard(ioc_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc_.run(); });
  // Started on a thread that does not run the context, as provisioning does.
  ASSERT_TRUE(Watch(*registry));

  Group group = MakeGroup("99999999-0000-0000-0000-000000000021", "Marshals", {"x.y"});
  // Moved into place whole, so that no cycle running meanwhile sees it half written.
  dir_.Write("shared/group.tmp", EncodeRecord(EncodeGroup(group)));
  fs::rename(dir_.path() / "shared/group.tmp",
             dir_.path() / "shared/groups/99999999-0000-0000-0000-000000000021.json");
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (registry->Name(group.Permissions->ID) != "Marshals" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(registry->Name(group.Permissions->ID), "Marshals");

  // Once the context has stopped, the registry may go: the tasks left suspended on the context
  // are destroyed with it and never touch the registry again.
  ioc_.stop();
  for (auto& thread : threads) thread.join();
  registry.reset();
}

TEST_F(GroupsWatchTest, WithoutGroupsFolderFailsAtOnce) {
  GroupRegistry registry;
  ::testing::internal::CaptureStderr();
  auto watcher = Watch(registry);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(watcher, nullptr);
  EXPECT_NE(logged.find(" ERROR Could not watch shared store for permissions group changes "
                        "error=\"isHidden "),
            std::string::npos)
      << logged;
  EXPECT_EQ(ioc_.poll(), 0u);  // nothing was started
}

}  // namespace
}  // namespace msup::store
