#include "front/rewrite/page_rewriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "front/rewrite/page_pool.h"
#include "front/rewrite/switcher.h"
#include "rewrite/rewrite_fixture.h"
#include "support/run_blocking.h"

namespace msup::front {
namespace {

// The script expected at the end of the body, with the current position as the server value:
// Script(1) holds params.set("server", "1"). Adjacent literals join without a separator, so the
// space that starts some of them is part of the expected bytes.
std::string Script(int number) {
  return R"(<script type="text/javascript">if ("URLSearchParams" in window) {)"
         R"( var params = new URLSearchParams(window.location.search);)"
         R"( params.set("server", ")" +
         std::to_string(number) +
         R"(");)"
         R"( var url = window.location.pathname + "?" + params.toString();)"
         R"( window.history.replaceState({path: url}, "", url); })"
         R"(</script>)";
}

std::string Rewrite(std::string page, int64_t current, std::string path, Instances& instances) {
  auto pool = std::make_shared<PagePool>(PagePoolLimits{.threads = 1});
  auto out =
      instances.Run(RewritePage(pool, std::move(page), current, std::move(path), instances.List(),
                                instances.Names(), &instances.LoopPolls()));
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return std::string();
  EXPECT_EQ(out->kind, PageOutcome::Kind::kRewritten);
  return out->page;
}

// With current = 1 the second entry gets border-success. Server A has no event in progress and so
// reads Server Offline, although its health check answers OK. The spans show both names because
// the switcher's polls recorded them before the spans were filled in.
TEST(RewritePage, AddsSwitcherScriptAndNames) {
  Instances instances;
  instances.Add(Health("page-a", "Server A"));
  instances.Add(Health("page-b", "<b>x</b>", true, 2));

  const std::string page =
      "<!DOCTYPE html><html><head><title>Results</title></head><body>"
      "<ul class=\"navbar-nav\"><li class=\"nav-item\"><a href=\"/\">Home</a></li>"
      "<li class=\"nav-item dropdown\" id=\"user-account-dropdown\"><a href=\"/account\">Me</a>"
      "</li></ul>"
      "<p><span data-server-id=\"page-a\">old</span>"
      "<span data-server-id=\"page-b\">old</span>"
      "<span data-server-id=\"page-unknown\">kept</span>"
      "<span data-server-id=\"page-a\"></span>"
      "<span data-server-id=\"\">untouched</span>"
      "<span>plain</span></p></body></html>";

  // The request path holds a query-breaking &, a quote and non-ASCII bytes.
  EXPECT_EQ(
      Rewrite(page, 1, "/results/\"x\"&y/ü", instances),
      "<!DOCTYPE html><html><head><title>Results</title></head><body>"
      "<ul class=\"navbar-nav\"><li class=\"nav-item\"><a href=\"/\">Home</a></li>"
      "<li class=\"nav-item dropdown\" id=\"user-account-dropdown\"><a href=\"/account\">Me</a>"
      "</li>"
      // The switcher: the last entry of the list, not inside the account menu.
      "<li class=\"nav-item dropdown\"><a class=\"nav-link dropdown-toggle\" href=\"#\" "
      "id=\"navBarMultiServerDropdown\" role=\"button\" data-toggle=\"dropdown\" "
      "aria-haspopup=\"true\" aria-expanded=\"false\"><i class=\"fas fa-server\"></i></a>"
      "<div class=\"dropdown-menu dropdown-menu-right multiserver-dropdown\" "
      "aria-labelledby=\"navBarMultiServerDropdown\">"
      "<a class=\"multiserver\" "
      "href=\"/set-server?server=0&amp;url=%2fresults%2f%22x%22%26y%2f%c3%bc\">"
      "<div class=\"meta\"><div class=\"icon\"><i class=\"fas fa-2x fa-server text-danger\">"
      "</i></div><div class=\"description\"><div class=\"name\">Server A</div>"
      "<div class=\"status text-danger\">Server Offline</div></div></div></a>"
      "<a class=\"multiserver border-success\" "
      "href=\"/set-server?server=1&amp;url=%2fresults%2f%22x%22%26y%2f%c3%bc\">"
      "<div class=\"meta\"><div class=\"icon\"><i class=\"fas fa-2x fa-server text-success\">"
      "</i></div><div class=\"description\"><div class=\"name\">&lt;b&gt;x&lt;/b&gt;</div>"
      "<div class=\"status text-success\">Event in Progress</div>"
      "<div class=\"players\">2 players online</div></div></div></a>"
      "</div></li></ul>"
      // Registered ids show the name (markup in it stays text); an unknown id, an empty
      // span, an empty id and a span without id stay as they were.
      "<p><span data-server-id=\"page-a\">Server A</span>"
      "<span data-server-id=\"page-b\">&lt;b&gt;x&lt;/b&gt;</span>"
      "<span data-server-id=\"page-unknown\">kept</span>"
      "<span data-server-id=\"page-a\"></span>"
      "<span data-server-id=\"\">untouched</span>"
      "<span>plain</span></p>" +
          Script(1) + "</body></html>");
  // One poll per instance, although two spans name page-a: spans read the registry and do not
  // poll.
  EXPECT_EQ(instances.Polls(0), 1);
  EXPECT_EQ(instances.Polls(1), 1);
}

// Without an account menu nothing needs the instances' health, so the page goes out without
// polling page-none.
TEST(RewritePage, PageWithoutAccountMenuGetsScriptOnlyAndPollsNothing) {
  Instances instances;
  instances.Add(Health("page-none", "None"));
  // No body in the source: the parser supplies one, and the script goes there.
  EXPECT_EQ(Rewrite("<title>x</title><ul><li id=\"other\">a</li></ul>", 0, "/", instances),
            "<html><head><title>x</title></head><body><ul><li id=\"other\">a</li></ul>" +
                Script(0) + "</body></html>");
  EXPECT_EQ(instances.Polls(0), 0);
}

// In the last case &#45; is a hyphen, so the parsed id equals user-account-dropdown, which a
// search of the raw bytes would miss.
TEST(RewritePage, PollsOnlyForAnAccountMenuListItem) {
  struct Case {
    const char* name;
    const char* page;
    // Also decides the second check: with 1 the switcher must be in the page, with 0 it must not.
    int polls;
  };
  // Only the walk decides: the id's bytes elsewhere cost no poll, and an id written with a
  // character reference still names the menu.
  const Case cases[] = {
      {"OtherElement", "<div id=user-account-dropdown>x</div>", 0},
      {"Script", "<script>var m = '<li id=user-account-dropdown>';</script>", 0},
      {"Comment", "<!-- <li id=user-account-dropdown> -->", 0},
      {"Text", "<p>the user-account-dropdown menu</p>", 0},
      {"OtherAttribute", "<li class=user-account-dropdown>x</li>", 0},
      {"CharacterReference", "<ul><li id=user&#45;account-dropdown>x</li></ul>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instances instances;
    instances.Add(Health("page-poll", "P"));
    const std::string out = Rewrite(c.page, 0, "/", instances);
    EXPECT_EQ(instances.Polls(0), c.polls);
    EXPECT_EQ(out.find("navBarMultiServerDropdown") != std::string::npos, c.polls == 1);
  }
}

// One refusing instance is enough to drop the switcher, yet the page still ends as kRewritten,
// which Rewrite checks. The span reads Up because the healthy instance's poll recorded its name
// even though the build failed.
TEST(RewritePage, InstanceDownMeansNoSwitcherAndALogLine) {
  Instances instances;
  instances.Add(Health("page-up", "Up"));
  instances.AddDown();

  ::testing::internal::CaptureStderr();
  std::string out = Rewrite(
      "<body><ul><li id=\"user-account-dropdown\">me</li></ul>"
      "<span data-server-id=\"page-up\">old</span></body>",
      0, "/", instances);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out,
            "<html><head></head><body><ul><li id=\"user-account-dropdown\">me</li></ul>"
            "<span data-server-id=\"page-up\">Up</span>" +
                Script(0) + "</body></html>");
  EXPECT_NE(log.find("ERROR could not build server switching template error="), std::string::npos)
      << log;
}

// An instance that accepts the poll and never answers holds a page no longer than the page poll
// bound: the page is served without the switcher, and the timeout is logged.
TEST(RewritePage, HungInstanceDropsTheSwitcherAfterTheBound) {
  Instances instances;
  instances.Add(Health("page-ok", "Fine"));
  instances.Add(Health("page-hung", "Hung"));
  // Far beyond the poll bound, so only that bound can end this poll.
  instances.Fake(1).SetDelay(std::chrono::hours(1));

  ::testing::internal::CaptureStderr();
  std::string out = Rewrite(
      "<body><ul><li id=\"user-account-dropdown\">me</li></ul>"
      "<span data-server-id=\"page-ok\">old</span></body>",
      0, "/", instances);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out,
            "<html><head></head><body><ul><li id=\"user-account-dropdown\">me</li></ul>"
            "<span data-server-id=\"page-ok\">Fine</span>" +
                Script(0) + "</body></html>");
  EXPECT_NE(log.find("could not build server switching template"), std::string::npos) << log;
  // An instance that is down logs the same message, so the cause is checked as well.
  EXPECT_NE(log.find("timeout"), std::string::npos) << log;
  EXPECT_EQ(instances.Polls(1), 1);
}

// In the second list the switcher must come after item c: it is the last entry of the list, not
// the neighbour of the menu item.
TEST(RewritePage, EveryAccountMenuGetsTheSwitcherInItsOwnList) {
  Instances instances;
  instances.Add(Health("page-two", "Two"));
  std::string out = Rewrite(
      "<ul id=l1><li id=user-account-dropdown>a</li></ul>"
      "<ol id=l2><li id=user-account-dropdown>b</li><li>c</li></ol>",
      0, "/", instances);
  // Rendered from a record equal to the one the fake answers with. This holds only while the name
  // needs no escaping: the renderer writes a quote as &#34;, while the parser's output has a plain
  // quote in text.
  const std::string switcher = RenderServerSwitcher({Health("page-two", "Two")}, 0, "/");
  // For a plain name and path the parser's serialisation gives back the rendered bytes.
  const std::string item = switcher;
  EXPECT_EQ(out, "<html><head></head><body><ul id=\"l1\"><li id=\"user-account-dropdown\">a</li>" +
                     item + "</ul><ol id=\"l2\"><li id=\"user-account-dropdown\">b</li><li>c</li>" +
                     item + "</ol>" + Script(0) + "</body></html>");
  EXPECT_EQ(instances.Polls(0), 1);  // one build per page
}

// Pages that are not rewritten come back whole, as they came, and cost no poll.
TEST(RewritePage, PagesNotRewrittenComeBackAsTheyCame) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>";
  const std::string menu = "<ul><li id=user-account-dropdown>me</li></ul><p>text";
  struct Case {
    const char* name;
    std::string page;
    PagePoolLimits limits;
    bool stopped;
    PageOutcome::Kind kind;
  };
  const Case cases[] = {
      {"TooDeep", deep + menu, {.threads = 1}, false, PageOutcome::Kind::kTooDeep},
      {"QueueFull", menu, {.threads = 1, .queued_pages = 0}, false, PageOutcome::Kind::kBusy},
      {"QueueBytesFull", menu, {.threads = 1, .queued_bytes = 10}, false, PageOutcome::Kind::kBusy},
      {"PoolStopped", menu, {.threads = 1}, true, PageOutcome::Kind::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instances instances;
    instances.Add(Health("page-kept", "Kept"));
    auto pool = std::make_shared<PagePool>(c.limits);
    if (c.stopped) pool->Stop();
    auto out = instances.Run(RewritePage(pool, c.page, 0, "/", instances.List(), instances.Names(),
                                         &instances.LoopPolls()));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->kind, c.kind);
    EXPECT_EQ(out->page, c.page);
    if (c.kind == PageOutcome::Kind::kTooDeep) {
      EXPECT_GT(out->depth, kMaxPageDepth);
    } else {
      EXPECT_EQ(out->depth, 0u);
    }
    EXPECT_EQ(instances.Polls(0), 0);
  }
}

// A page with the account menu is polled for between its two passes on the pool.
TEST(RewritePage, PageWithMenuRewrittenOnThePool) {
  Instances instances;
  instances.Add(Health("page-pool", "Pooled"));
  auto pool = std::make_shared<PagePool>(PagePoolLimits{.threads = 2});
  auto out =
      instances.Run(RewritePage(pool, "<ul><li id=user-account-dropdown>me</li></ul>", 0, "/",
                                instances.List(), instances.Names(), &instances.LoopPolls()));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->kind, PageOutcome::Kind::kRewritten);
  EXPECT_NE(out->page.find("navBarMultiServerDropdown"), std::string::npos) << out->page;
  EXPECT_EQ(instances.Polls(0), 1);
}

// The switcher put into the serialised page as text gives the same bytes as the switcher parsed
// into the document, after every account menu; a comment of the page that looks like the marker
// is left alone.
TEST(RewriteWithSwitcherText, GivesTheSamePageAsTheParsedSwitcher) {
  const std::string page =
      "<!DOCTYPE html><html><head></head><body><!--msup-switcher-->"
      "<ul><li id=\"user-account-dropdown\">me</li></ul>"
      "<p>between</p><ol><li>x</li><li id=\"user-account-dropdown\">again</li></ol>"
      "<span data-server-id=\"text-a\">old</span></body></html>";
  core::HealthCheckResponse event = Health("text-a", "Event & <Co>", true, 3);
  const std::string switcher =
      RenderServerSwitcher({Health("text-0", "Zero"), event}, 1, "/results?x=1&y=\"2\"");
  core::NameRegistry names;
  names.Set("http://127.0.0.1:1", "text-a", "Named A");
  std::string parsed_input = page;
  std::string text_input = page;
  auto parsed = RewriteWithSwitcher(parsed_input, 1, &switcher, names);
  auto text = RewriteWithSwitcherText(text_input, 1, switcher, names);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->page, parsed->page);
  EXPECT_NE(text->page.find("<!--msup-switcher-->"), std::string::npos) << text->page;
  EXPECT_NE(text->page.find("Named A"), std::string::npos) << text->page;
}

// With the health monitor (no polls given), a page with the account menu makes no poll: its
// switcher comes from the latest answers, and instances that have none are shown unreachable.
TEST(RewritePage, SwitcherFromTheLatestAnswersMakesNoPoll) {
  Instances instances;
  instances.Add(Health("page-latest", "Latest"));
  auto pool = std::make_shared<PagePool>(PagePoolLimits{.threads = 1});
  auto out = instances.Run(RewritePage(pool, "<ul><li id=user-account-dropdown>me</li></ul>", 0,
                                       "/", instances.List(), instances.Names(), nullptr));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->kind, PageOutcome::Kind::kRewritten);
  EXPECT_NE(out->page.find(R"(<div class="status text-danger">Unreachable</div>)"),
            std::string::npos)
      << out->page;
  EXPECT_EQ(instances.Polls(0), 0);
}

}  // namespace
}  // namespace msup::front
