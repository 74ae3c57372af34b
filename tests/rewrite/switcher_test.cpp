#include "front/rewrite/switcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "client/idle_pool.h"
#include "core/name_registry.h"
#include "rewrite/rewrite_fixture.h"
#include "support/run_blocking.h"

namespace msup::front {
namespace {

namespace net = boost::asio;

// The order of precedence is offline, championship, race weekend, plain event. Without an event in
// progress the other flags have no effect. Practice changes the text but not the colour, so a
// championship stays text-warning with or without it.
TEST(StatusOf, FollowsTheStatusTable) {
  struct Case {
    const char* name;
    bool in_progress, championship, race_weekend, practice;
    const char* text;
    const char* color;
  };
  const Case cases[] = {
      {"Offline", false, false, false, false, "Server Offline", "text-danger"},
      {"OfflineIgnoresEventFlags", false, true, true, true, "Server Offline", "text-danger"},
      {"Championship", true, true, false, false, "Championship in Progress", "text-warning"},
      {"ChampionshipPractice", true, true, false, true, "Championship Practice in Progress",
       "text-warning"},
      {"ChampionshipBeatsRaceWeekend", true, true, true, false, "Championship in Progress",
       "text-warning"},
      {"RaceWeekendPractice", true, false, true, true, "Race Weekend Practice in Progress",
       "text-info"},
      {"Event", true, false, false, false, "Event in Progress", "text-success"},
      {"EventPractice", true, false, false, true, "Event Practice in Progress", "text-success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::HealthCheckResponse h;
    h.EventInProgress = c.in_progress;
    h.EventIsChampionship = c.championship;
    h.EventIsRaceWeekend = c.race_weekend;
    h.EventIsPractice = c.practice;
    SwitcherStatus status = StatusOf(h);
    EXPECT_EQ(status.StatusText, c.text);
    EXPECT_EQ(status.TextColor, c.color);
  }
}

// The links carry the position in the list, not the ServerID: the record with id "b" gets
// server=1, and as current is 1 it also gets border-success.
TEST(RenderServerSwitcher, RendersOneEntryPerInstanceAndMarksTheCurrentOne) {
  core::HealthCheckResponse offline = Health("a", "Server 1");
  core::HealthCheckResponse practice = Health("b", "Server 2", true, 5);
  practice.EventIsChampionship = true;
  practice.EventIsPractice = true;
  // Zero drivers on purpose: the player line depends on the event being in progress, not on the
  // count, so "0 players online" is still shown.
  core::HealthCheckResponse event = Health("c", "Server 3", true, 0);

  EXPECT_EQ(
      RenderServerSwitcher({offline, practice, event}, 1, "/results"),
      R"(<li class="nav-item dropdown">)"
      R"(<a class="nav-link dropdown-toggle" href="#" id="navBarMultiServerDropdown" role="button" )"
      R"(data-toggle="dropdown" aria-haspopup="true" aria-expanded="false">)"
      R"(<i class="fas fa-server"></i></a>)"
      R"(<div class="dropdown-menu dropdown-menu-right multiserver-dropdown" )"
      R"(aria-labelledby="navBarMultiServerDropdown">)"
      // Position 0: offline, so no player line.
      R"(<a class="multiserver" href="/set-server?server=0&amp;url=%2fresults">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server text-danger"></i></div>)"
      R"(<div class="description"><div class="name">Server 1</div>)"
      R"(<div class="status text-danger">Server Offline</div></div></div></a>)"
      // Position 1: the current instance.
      R"(<a class="multiserver border-success" href="/set-server?server=1&amp;url=%2fresults">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server text-warning"></i></div>)"
      R"(<div class="description"><div class="name">Server 2</div>)"
      R"(<div class="status text-warning">Championship Practice in Progress</div>)"
      R"(<div class="players">5 players online</div></div></div></a>)"
      R"(<a class="multiserver" href="/set-server?server=2&amp;url=%2fresults">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server text-success"></i></div>)"
      R"(<div class="description"><div class="name">Server 3</div>)"
      R"(<div class="status text-success">Event in Progress</div>)"
      R"(<div class="players">0 players online</div></div></div></a>)"
      R"(</div></li>)");
}

// The name is escaped as HTML text and the path as a query value. In the path a space becomes %20
// rather than a plus, ü becomes its two UTF-8 bytes %c3%bc, and letters, digits and ~-._ stay as
// they are.
TEST(RenderServerSwitcher, EscapesEachValueForItsContext) {
  std::string out =
      RenderServerSwitcher({Health("a", R"(<b>x</b> & "q" 'y')")}, 0, "/a b&c\"d/ü?e=1~-._");
  EXPECT_NE(
      out.find(R"(<div class="name">&lt;b&gt;x&lt;/b&gt; &amp; &#34;q&#34; &#39;y&#39;</div>)"),
      std::string::npos)
      << out;
  // The & between the two parameters is markup and becomes &amp;, while the & inside the path
  // becomes %26. Left bare, it would end the url parameter at "/a b".
  EXPECT_NE(
      out.find(R"(href="/set-server?server=0&amp;url=%2fa%20b%26c%22d%2f%c3%bc%3fe%3d1~-._")"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("<b>"), std::string::npos) << out;
}

TEST(RenderServerSwitcher, NoInstancesGivesAnEmptyMenu) {
  std::string out = RenderServerSwitcher({}, 0, "/");
  // The closing quote in the search keeps the menu's own class, multiserver-dropdown, from
  // matching.
  EXPECT_EQ(out.find("multiserver\""), std::string::npos);
  EXPECT_TRUE(out.ends_with(R"(aria-labelledby="navBarMultiServerDropdown"></div></li>)")) << out;
}

// With the health monitor, the switcher comes from each instance's latest poll: an instance that
// failed it, or was never polled, stays in the menu as unreachable, under the name the registry
// has for it, else its display name, so that pages keep their switcher.
TEST(LatestSwitcherEntries, UnreachableInstancesStayInTheMenu) {
  Instances instances;
  instances.Add(Health("sw-latest-0", "Zero", true, 4));
  instances.Add(Health("sw-latest-1", "One <1>"));
  instances.Add(Health("sw-latest-2", "Two"));
  client::IdlePool pool(instances.Loop().get_executor(), core::kHealthPoolLimits);
  auto poll = [&](size_t i) {
    return instances.Run(instances.List()[i]->Healthcheck(&pool, std::chrono::milliseconds(300)));
  };
  ASSERT_TRUE(poll(0));
  ASSERT_TRUE(poll(1));
  instances.Fake(1).SetDelay(std::chrono::hours(1));  // hangs from now on
  ASSERT_FALSE(poll(1));
  const int polls_before = instances.Polls(0) + instances.Polls(2);

  auto entries = LatestSwitcherEntries(instances.List(), instances.Names());
  EXPECT_EQ(instances.Polls(0) + instances.Polls(2), polls_before) << "read without a poll";
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(entries[0].health);
  EXPECT_FALSE(entries[1].health);
  EXPECT_FALSE(entries[2].health);
  EXPECT_EQ(
      RenderSwitcherEntries(entries, 2, "/"),
      R"(<li class="nav-item dropdown">)"
      R"(<a class="nav-link dropdown-toggle" href="#" id="navBarMultiServerDropdown" role="button" )"
      R"(data-toggle="dropdown" aria-haspopup="true" aria-expanded="false">)"
      R"(<i class="fas fa-server"></i></a>)"
      R"(<div class="dropdown-menu dropdown-menu-right multiserver-dropdown" )"
      R"(aria-labelledby="navBarMultiServerDropdown">)"
      R"(<a class="multiserver" href="/set-server?server=0&amp;url=%2f">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server text-success"></i></div>)"
      R"(<div class="description"><div class="name">Zero</div>)"
      R"(<div class="status text-success">Event in Progress</div>)"
      R"(<div class="players">4 players online</div></div></div></a>)"
      // Its latest poll failed: the name it reported before, from the registry.
      R"(<a class="multiserver" href="/set-server?server=1&amp;url=%2f">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server text-danger"></i></div>)"
      R"(<div class="description"><div class="name">One &lt;1&gt;</div>)"
      R"(<div class="status text-danger">Unreachable</div></div></div></a>)"
      // Never answered: its display name.
      R"(<a class="multiserver border-success" href="/set-server?server=2&amp;url=%2f">)"
      R"(<div class="meta"><div class="icon"><i class="fas fa-2x fa-server text-danger"></i></div>)"
      R"(<div class="description"><div class="name">Server 3</div>)"
      R"(<div class="status text-danger">Unreachable</div></div></div></a>)"
      R"(</div></li>)");
  // The entries of instances that answered render exactly as from their health checks.
  EXPECT_EQ(RenderSwitcherEntries({entries[0]}, 0, "/results"),
            RenderServerSwitcher({*entries[0].health}, 0, "/results"));
}

// Nothing is polled until the returned awaitable is run or spawned on the loop of `instances`,
// which must outlive it.
net::awaitable<Result<std::string>> Build(Instances& instances) {
  return buildServerSwitchTemplate(0, "/", instances.List(), instances.LoopPolls());
}

TEST(BuildServerSwitchTemplate, PollsEveryInstanceAndRendersInListOrder) {
  Instances instances;
  instances.Add(Health("sw-build-0", "Zero"));
  instances.Add(Health("sw-build-1", "One", true, 3));
  // The first instance answers last.
  instances.Fake(0).SetDelay(std::chrono::milliseconds(200));
  auto built = instances.Run(Build(instances));
  ASSERT_TRUE(built) << built.error().message();
  // Instance 0 answers 200 ms after it is asked, so a build that rendered in order of arrival
  // would put One first.
  EXPECT_EQ(*built,
            RenderServerSwitcher(
                {Health("sw-build-0", "Zero"), Health("sw-build-1", "One", true, 3)}, 0, "/"));
  EXPECT_EQ(instances.Polls(0), 1);
  EXPECT_EQ(instances.Polls(1), 1);
  // Every successful poll records the instance's name.
  EXPECT_EQ(instances.Names().Lookup("sw-build-1"), "One");

  // A finished poll is never reused: the next page polls again.
  ASSERT_TRUE(instances.Run(Build(instances)));
  EXPECT_EQ(instances.Polls(0), 2);
  EXPECT_EQ(instances.Polls(1), 2);
}

// The polls of one page run at the same time: every slow instance has read its poll before any
// of them answers.
TEST(BuildServerSwitchTemplate, PollsRunAtTheSameTime) {
  constexpr size_t kSlow = 5;
  Instances instances;
  for (size_t i = 0; i < kSlow; ++i) {
    instances.Add(Health("sw-slow-" + std::to_string(i), "Slow"));
    // The delay makes the overlap visible: polls made in turn would read the second request only
    // after about 300 ms, once the first had been answered.
    instances.Fake(i).SetDelay(std::chrono::milliseconds(300));
  }
  auto built = instances.Run(Build(instances));
  ASSERT_TRUE(built) << built.error().message();
  // Starts at the opposite extremes, so the first window replaces both values.
  auto last_read = std::chrono::steady_clock::time_point::min();
  auto first_answer = std::chrono::steady_clock::time_point::max();
  for (size_t i = 0; i < kSlow; ++i) {
    auto windows = instances.Fake(i).Windows();
    ASSERT_EQ(windows.size(), 1u);
    last_read = std::max(last_read, windows[0].read);
    first_answer = std::min(first_answer, windows[0].answered);
  }
  // Sequential polls would read each one after the previous one was answered.
  EXPECT_LT(last_read, first_answer)
      << "the last poll was read "
      << std::chrono::duration_cast<std::chrono::milliseconds>(last_read - first_answer).count()
      << " ms after the first answer";
}

// Two instances fail: the slow one first in the list, the quick one (refused) after it. The
// error is the first in list order, and the successful polls all record their names before the
// build gives up, however late they answer.
TEST(BuildServerSwitchTemplate, FirstFailureInListOrderEndsTheBuild) {
  Instances instances;
  instances.Add(Health("sw-fail-0", "Zero"));
  // The status is 200 but the body is not JSON, so this poll fails in parsing, at the '<'.
  instances.AddAnswering(boost::beast::http::status::ok, "text/html", "<html></html>");
  instances.Fake(1).SetDelay(std::chrono::milliseconds(200));
  instances.AddDown();
  instances.Add(Health("sw-fail-3", "Three"));
  instances.Fake(3).SetDelay(std::chrono::milliseconds(300));
  auto built = instances.Run(Build(instances));
  ASSERT_FALSE(built);
  // This is the error of instance 1. Instance 2 was refused earlier in time but stands later in
  // the list, so its error is not the one returned.
  EXPECT_NE(built.error().message().find("invalid character '<'"), std::string::npos)
      << built.error().message();
  EXPECT_EQ(instances.Polls(0), 1);
  EXPECT_EQ(instances.Polls(3), 1);
  EXPECT_EQ(instances.Names().Lookup("sw-fail-0"), "Zero");
  // This answer comes about 100 ms after instance 1 has failed, so the name is there only if the
  // build waits for every poll before it returns the error.
  EXPECT_EQ(instances.Names().Lookup("sw-fail-3"), "Three");
}

// Pages rewritten at the same moment join the polls under way instead of starting their own.
TEST(BuildServerSwitchTemplate, ConcurrentPagesShareThePollsUnderWay) {
  constexpr int kPages = 20;
  Instances instances;
  for (size_t i = 0; i < 3; ++i) {
    instances.Add(Health("sw-share-" + std::to_string(i), "Shared"));
    instances.Fake(i).SetDelay(std::chrono::milliseconds(200));
  }
  // A plain int is enough: the completion handlers run only inside run_one_for below, on this
  // thread.
  int built = 0;
  for (int page = 0; page < kPages; ++page) {
    // Only queues the build. All twenty are waiting before the loop runs, so they start close
    // together, well within the 200 ms that the first polls take.
    net::co_spawn(instances.Loop(), Build(instances),
                  [&built](std::exception_ptr failure, Result<std::string> out) {
                    if (!failure && out) ++built;
                  });
  }
  // Bounded: each poll ends within the page poll bound.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (built < kPages && std::chrono::steady_clock::now() < give_up) {
    // Runs at most one handler and waits no longer than 100 ms for it, so the count and the
    // deadline are looked at again between handlers. A failed build is not counted, and the check
    // after the loop then reports it.
    instances.Loop().run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(built, kPages);
  for (size_t i = 0; i < 3; ++i) {
    // Every page started while the first poll was under way; a second is slack for a slow host.
    EXPECT_LE(instances.Polls(i), 2) << i;
  }
  // Finished polls must leave the shared set, or a later page could join one that is already over.
  EXPECT_EQ(instances.LoopPolls().UnderWay(), 0u);
}

}  // namespace
}  // namespace msup::front
