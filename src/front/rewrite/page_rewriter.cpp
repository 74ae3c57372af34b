#include "front/rewrite/page_rewriter.h"

#include <fmt/format.h>

#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "core/name_registry.h"
#include "front/rewrite/switcher.h"
#include "platform/memory.h"
#include "util/html/document.h"
#include "util/log.h"

namespace msup::front {
namespace {

constexpr std::string_view kAccountMenuId = "user-account-dropdown";

// The address-bar script: prefix, instance number, suffix. It sets the query parameter
// "server" of the current address to the number and replaces the history entry with
// path + "?" + query (no reload, no new entry; a fragment is not carried over).
constexpr std::string_view kAddressBarScriptPrefix =
    R"(<script type="text/javascript">if ("URLSearchParams" in window) {)"
    R"( var params = new URLSearchParams(window.location.search);)"
    R"( params.set("server", ")";
constexpr std::string_view kAddressBarScriptSuffix =
    R"(");)"
    R"( var url = window.location.pathname + "?" + params.toString();)"
    R"( window.history.replaceState({path: url}, "", url); })"
    R"(</script>)";

std::string AddressBarScript(int64_t number) {
  std::string script(kAddressBarScriptPrefix);
  script += std::to_string(number);
  script += kAddressBarScriptSuffix;
  return script;
}

// Parses `source` in the context of `context` and appends its top-level nodes, in order, as
// the last children of `parent`.
Result<> AppendFragment(html::Document& doc, std::string_view source, html::Node context,
                        html::Node parent) {
  auto nodes = doc.ParseFragment(source, context);
  if (!nodes) return nodes.error();
  for (html::Node node : *nodes) {
    if (auto appended = doc.AppendChild(parent, node); !appended) return appended.error();
  }
  return Ok();
}

// Pages above this size give their freed memory back to the system once rewritten.
constexpr size_t kLargePage = 1 << 20;

// What the walk does at an account menu.
enum class AtMenu {
  kInsert,    // the switcher was built: insert it
  kSkip,      // the polls failed: leave the menu's children unvisited
  kStopWalk,  // the switcher was not built yet: stop, the page needs its polls first
  kMark,      // insert a marker where the switcher goes, for SpliceSwitcher
};

// The comment that marks where the switcher goes in a serialised page. Its text is random per
// process, so that a page cannot hold it by chance.
const std::string& SwitcherMarker() {
  static const std::string marker = [] {
    std::random_device random;
    std::string text = "<!--msup-switcher-";
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", random());
    return text + "-->";
  }();
  return marker;
}

// Puts `switcher` in place of every marker in `page`.
std::string SpliceSwitcher(std::string_view page, std::string_view switcher) {
  const std::string& marker = SwitcherMarker();
  std::string out;
  out.reserve(page.size() + switcher.size());
  size_t from = 0;
  for (size_t at = page.find(marker); at != std::string_view::npos; at = page.find(marker, from)) {
    out.append(page.substr(from, at - from));
    out.append(switcher);
    from = at + marker.size();
  }
  out.append(page.substr(from));
  return out;
}

// The rewriting walk (see RewriteDocument). Returns false when it stopped at an account menu.
bool Rewrite(html::Document& doc, int64_t current, AtMenu at_menu, const std::string* switcher,
             const core::NameRegistry& names) {
  const std::string script = AddressBarScript(current);
  bool stopped = false;
  html::Walk(doc.Root(), [&](html::Node node) {
    const std::string_view tag = node.ElementName();
    if (tag == "li" && node.Attribute("id") == kAccountMenuId) {
      if (at_menu == AtMenu::kStopWalk) {
        stopped = true;
        return html::Visit::kStop;
      }
      if (at_menu == AtMenu::kSkip) return html::Visit::kSkipChildren;
      // The switcher joins the list that holds the account menu, after its last entry.
      const std::string_view inserted = at_menu == AtMenu::kMark ? SwitcherMarker() : *switcher;
      if (auto added = AppendFragment(doc, inserted, node, node.Parent()); !added) {
        log::Error("could not parse server switching template",
                   {{"error", added.error().message()}});
        return html::Visit::kSkipChildren;
      }
    } else if (tag == "body") {
      if (auto added = AppendFragment(doc, script, node, node); !added) {
        log::Error("could not parse racedesk HTML", {{"error", added.error().message()}});
        return html::Visit::kSkipChildren;
      }
    } else if (tag == "span") {
      auto server_id = node.Attribute("data-server-id");
      if (server_id && !server_id->empty()) {
        // Lookup holds the registry's read lock for this one lookup only.
        auto name = names.Lookup(std::string(*server_id));
        if (html::Node first = node.FirstChild(); name && first) {
          // Fails only for a node that can hold no text, which a span's child cannot be.
          // The child is replaced, and the walk reads the span's children only after this.
          (void)doc.SetText(first, *name);
        }
      }
    }
    return html::Visit::kChildren;
  });
  return !stopped;
}

// Serialises a rewritten page, and hands a large page's memory back once the document is gone.
Result<PagePass> Finish(html::Document doc, bool large) {
  Result<std::string> out = doc.Serialize();
  { html::Document done = std::move(doc); }
  if (large) platform::ReleaseFreeMemory();
  if (!out) return out.error();
  return PagePass{PagePass::Kind::kRewritten, *std::move(out)};
}

// Parses the whole page within kMaxPageDepth: the document, or the pass that says why not.
Result<std::variant<html::Document, PagePass>> ParsePage(const std::string& html) {
  auto parsed = html::Document::ParseWithin(html, kMaxPageDepth);
  if (!parsed) return parsed.error();
  if (auto* deep = std::get_if<html::TooDeep>(&*parsed)) {
    return PagePass{PagePass::Kind::kTooDeep, {}, deep->depth};
  }
  return std::move(std::get<html::Document>(*parsed));
}

}  // namespace

bool HasAccountMenu(const html::Document& doc) {
  return static_cast<bool>(html::FindFirstElement(doc.Root(), "li", "id", kAccountMenuId));
}

void RewriteDocument(html::Document& doc, int64_t current, const std::string* switcher,
                     const core::NameRegistry& names) {
  Rewrite(doc, current, switcher != nullptr ? AtMenu::kInsert : AtMenu::kSkip, switcher, names);
}

Result<PagePass> LookForAccountMenu(const std::string& html, size_t up_to) {
  const size_t at = html.find(kAccountMenuId);
  if (at == std::string::npos) return PagePass{PagePass::Kind::kNotSeen};
  const size_t tag_end = html.find('>', at + kAccountMenuId.size());
  if (tag_end == std::string::npos || tag_end >= up_to) return PagePass{PagePass::Kind::kNotLooked};
  // A page whose bytes hold the menu's id most likely shows the menu near there: a parse that
  // ends just past that tag tells, for a fraction of the page's parse.
  auto found = html::Document::FindsElementUpTo(html, at + kAccountMenuId.size(),
                                                {"li", "id", kAccountMenuId}, kMaxPageDepth);
  if (!found) return found.error();
  if (auto* deep = std::get_if<html::TooDeep>(&*found)) {
    return PagePass{PagePass::Kind::kTooDeep, {}, deep->depth};
  }
  return PagePass{std::get<bool>(*found) ? PagePass::Kind::kNeedsSwitcher
                                         : PagePass::Kind::kNotSeen};
}

Result<PagePass> RewriteUnlessAccountMenu(std::string& html, int64_t current,
                                          const core::NameRegistry& names, bool menu_looked) {
  const bool large = html.size() > kLargePage;
  if (!menu_looked) {
    auto look = LookForAccountMenu(html, html.size());
    if (!look) return look;
    if (look->kind == PagePass::Kind::kNeedsSwitcher || look->kind == PagePass::Kind::kTooDeep) {
      return look;
    }
  }
  auto parsed = ParsePage(html);
  if (!parsed) return parsed.error();
  if (auto* pass = std::get_if<PagePass>(&*parsed)) return std::move(*pass);
  html::Document& doc = std::get<html::Document>(*parsed);
  // The page's bytes are no longer needed once parsed: freed before the output is made.
  std::string saved;
  saved.swap(html);
  if (!Rewrite(doc, current, AtMenu::kStopWalk, nullptr, names)) {
    // A menu after all (its id written with character references, or its bytes first found
    // elsewhere): the page goes back for the polls.
    saved.swap(html);
    { html::Document done = std::move(doc); }
    if (large) platform::ReleaseFreeMemory();
    return PagePass{PagePass::Kind::kNeedsSwitcher};
  }
  std::string().swap(saved);
  return Finish(std::move(doc), large);
}

namespace {

// Parses the page, frees its text, changes the document with `rewrite` and serialises it; or the
// pass that says why the page goes as it came.
template <class Change>
Result<PagePass> ParseAndRewrite(std::string& html, Change rewrite) {
  const bool large = html.size() > kLargePage;
  auto parsed = ParsePage(html);
  if (!parsed) return parsed.error();
  if (auto* pass = std::get_if<PagePass>(&*parsed)) return std::move(*pass);
  html::Document& doc = std::get<html::Document>(*parsed);
  std::string().swap(html);
  rewrite(doc);
  return Finish(std::move(doc), large);
}

}  // namespace

Result<PagePass> RewriteWithSwitcherText(std::string& html, int64_t current,
                                         const std::string& switcher,
                                         const core::NameRegistry& names) {
  auto page = ParseAndRewrite(
      html, [&](html::Document& doc) { Rewrite(doc, current, AtMenu::kMark, nullptr, names); });
  if (page && page->kind == PagePass::Kind::kRewritten) {
    page->page = SpliceSwitcher(page->page, switcher);
  }
  return page;
}

Result<PagePass> RewriteWithSwitcher(std::string& html, int64_t current,
                                     const std::string* switcher, const core::NameRegistry& names) {
  return ParseAndRewrite(
      html, [&](html::Document& doc) { RewriteDocument(doc, current, switcher, names); });
}

namespace {

using Ran = PagePool::Ran<Result<PagePass>>;

PageOutcome Outcome(PageOutcome::Kind kind, std::string page, size_t depth = 0) {
  PageOutcome out;
  out.kind = kind;
  out.page = std::move(page);
  out.depth = depth;
  return out;
}

PageOutcome Failed(std::string failure) {
  PageOutcome out;
  out.kind = PageOutcome::Kind::kFailed;
  out.failure = std::move(failure);
  return out;
}

// The outcome of a job that was not run or threw (`page`: the page as it came); nothing when it
// ran to its end.
std::optional<PageOutcome> Unfinished(Ran& ran, std::string& page) {
  if (std::holds_alternative<PagePool::NotRun>(ran)) {
    return Outcome(PageOutcome::Kind::kBusy, std::move(page));
  }
  if (auto* thrown = std::get_if<Error>(&ran)) {
    return Failed(thrown->message());
  }
  return std::nullopt;
}

// The outcome of a pass that ended the page's rewriting (`page`: the page as it came); nothing
// when the page needs its switcher.
std::optional<Result<PageOutcome>> Ended(Result<PagePass>& pass, std::string& page) {
  if (!pass) return Result<PageOutcome>(pass.error());
  switch (pass->kind) {
    case PagePass::Kind::kRewritten:
      return Result<PageOutcome>(Outcome(PageOutcome::Kind::kRewritten, std::move(pass->page)));
    case PagePass::Kind::kTooDeep:
      return Result<PageOutcome>(
          Outcome(PageOutcome::Kind::kTooDeep, std::move(page), pass->depth));
    case PagePass::Kind::kNeedsSwitcher:
    case PagePass::Kind::kNotSeen:
    case PagePass::Kind::kNotLooked:
      break;
  }
  return std::nullopt;
}

// A pass as a pool job. A parser out of memory is an error of its own (a 502) rather than a
// failure thrown.
template <class Step>
std::function<Result<PagePass>()> Job(Step step) {
  return [step = std::move(step)]() -> Result<PagePass> {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      return Error::Format("page rewriting: out of memory");
    }
  };
}

// Runs `job` on the pool and gives the outcome that ends the page, or nothing when it needs its
// switcher.
boost::asio::awaitable<std::optional<Result<PageOutcome>>> RunPass(
    PagePool& pool, std::shared_ptr<std::string> page, std::function<Result<PagePass>()> job) {
  // The jobs and their awaitables are named: g++ 12 destroys some temporaries of a co_await
  // expression twice, which for the page's shared pointer frees the page early.
  auto run = pool.Run<Result<PagePass>>(page->size(), std::move(job));
  Ran ran = co_await std::move(run);
  if (auto unfinished = Unfinished(ran, *page))
    co_return Result<PageOutcome>(*std::move(unfinished));
  co_return Ended(std::get<0>(ran), *page);
}

}  // namespace

boost::asio::awaitable<Result<PageOutcome>> RewritePage(
    std::shared_ptr<PagePool> pool, std::string html, int64_t current, std::string request_path,
    const core::InstanceList& servers, const core::NameRegistry& names, core::HealthPolls* polls) {
  // The page is shared with the jobs, which may outlive this frame: it stays whole until a job
  // parses it, so that a page that is not rewritten after all still goes out as it came.
  auto page = std::make_shared<std::string>(std::move(html));
  const core::NameRegistry* registry = &names;
  const Error no_switcher = Error::Format("page rewriting: the page needs its switcher again");
  if (polls == nullptr) {
    // The switcher from the instances' latest answers, rendered in the same job when needed.
    const core::InstanceList* instances = &servers;
    auto job = Job([page, current, registry, instances, path = std::move(request_path)] {
      auto pass = RewriteUnlessAccountMenu(*page, current, *registry);
      if (!pass || pass->kind != PagePass::Kind::kNeedsSwitcher) return pass;
      const std::string switcher =
          RenderSwitcherEntries(LatestSwitcherEntries(*instances, *registry), current, path);
      return RewriteWithSwitcherText(*page, current, switcher, *registry);
    });
    auto only = RunPass(*pool, page, std::move(job));
    auto ended = co_await std::move(only);
    co_return ended ? *std::move(ended) : Result<PageOutcome>(no_switcher);
  }
  // A page that shows the account menu near its start is known to here, on the loop: it goes to
  // the pool once, after its polls. Any other page is rewritten on the pool at once, which may
  // find that it needs the switcher after all.
  Result<PagePass> looked = PagePass{PagePass::Kind::kNotSeen};
  try {
    looked = LookForAccountMenu(*page, kMenuLookOnLoop);
  } catch (...) {
    co_return Failed(CurrentExceptionText());
  }
  if (auto ended = Ended(looked, *page)) co_return *std::move(ended);
  if (looked->kind != PagePass::Kind::kNeedsSwitcher) {
    const bool menu_looked = looked->kind == PagePass::Kind::kNotSeen;
    auto first_job = Job([page, current, registry, menu_looked] {
      return RewriteUnlessAccountMenu(*page, current, *registry, menu_looked);
    });
    auto first = RunPass(*pool, page, std::move(first_job));
    if (auto ended = co_await std::move(first)) co_return *std::move(ended);
  }
  // No instance is polled for a page that would be sent as it came.
  if (!pool->WouldTake(page->size())) co_return Outcome(PageOutcome::Kind::kBusy, std::move(*page));
  // The switcher is built only for a page whose parsed tree holds the account menu, and the
  // polls that build it are awaited with no parsed document in memory (under load, one page per
  // open connection would wait there). Building the switcher writes the name registry; the walk
  // reads it afterwards and never holds its lock across a poll.
  std::optional<std::string> switcher;
  auto built = co_await buildServerSwitchTemplate(current, request_path, servers, *polls);
  if (built) {
    switcher = std::move(*built);
  } else {
    log::Error("could not build server switching template", {{"error", built.error().message()}});
  }
  auto second_job = Job([page, current, registry, switcher = std::move(switcher)] {
    return RewriteWithSwitcher(*page, current, switcher ? &*switcher : nullptr, *registry);
  });
  auto second = RunPass(*pool, page, std::move(second_job));
  auto ended = co_await std::move(second);
  co_return ended ? *std::move(ended) : Result<PageOutcome>(no_switcher);
}

}  // namespace msup::front
