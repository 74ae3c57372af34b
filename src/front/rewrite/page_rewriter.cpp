#include "front/rewrite/page_rewriter.h"

#include <fmt/format.h>

#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/name_registry.h"
#include "front/rewrite/page_depth.h"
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
Result<std::string> Finish(html::Document doc, bool large) {
  Result<std::string> out = doc.Serialize();
  { html::Document done = std::move(doc); }
  if (large) platform::ReleaseFreeMemory();
  return out;
}

// RewritePage with the switcher from the instances' latest health answers: one job, one parse.
boost::asio::awaitable<Result<PageOutcome>> RewriteFromLatest(std::shared_ptr<PagePool> pool,
                                                              std::string html, int64_t current,
                                                              std::string request_path,
                                                              const core::InstanceList& servers,
                                                              const core::NameRegistry& names);

}  // namespace

bool HasAccountMenu(const html::Document& doc) {
  return static_cast<bool>(html::FindFirstElement(doc.Root(), "li", "id", kAccountMenuId));
}

void RewriteDocument(html::Document& doc, int64_t current, const std::string* switcher,
                     const core::NameRegistry& names) {
  Rewrite(doc, current, switcher != nullptr ? AtMenu::kInsert : AtMenu::kSkip, switcher, names);
}

std::optional<Result<std::string>> RewriteUnlessAccountMenu(std::string& html, int64_t current,
                                                            const core::NameRegistry& names) {
  const bool large = html.size() > kLargePage;
  // A page whose bytes hold the menu's id most likely shows the menu near there: a parse that
  // ends just past that tag tells, for a fraction of the page's parse.
  if (const size_t at = html.find(kAccountMenuId); at != std::string::npos) {
    auto early = html::Document::FindsElementUpTo(html, at + kAccountMenuId.size(),
                                                  {"li", "id", kAccountMenuId});
    if (!early) return Result<std::string>(early.error());
    if (*early) return std::nullopt;
  }
  auto doc = html::Document::Parse(html);
  if (!doc) return Result<std::string>(doc.error());
  // The page's bytes are no longer needed once parsed: freed before the output is made.
  std::string saved;
  saved.swap(html);
  if (!Rewrite(*doc, current, AtMenu::kStopWalk, nullptr, names)) {
    // A menu after all (its id written with character references, or its bytes first found
    // elsewhere): the page goes back for the polls.
    saved.swap(html);
    { html::Document done = std::move(*doc); }
    if (large) platform::ReleaseFreeMemory();
    return std::nullopt;
  }
  std::string().swap(saved);
  return Finish(std::move(*doc), large);
}

Result<std::string> RewriteWithSwitcherText(std::string& html, int64_t current,
                                            const std::string& switcher,
                                            const core::NameRegistry& names) {
  const bool large = html.size() > kLargePage;
  auto doc = html::Document::Parse(html);
  if (!doc) return doc.error();
  std::string().swap(html);
  Rewrite(*doc, current, AtMenu::kMark, nullptr, names);
  auto page = Finish(std::move(*doc), large);
  if (!page) return page;
  return SpliceSwitcher(*page, switcher);
}

Result<std::string> RewriteWithSwitcher(std::string& html, int64_t current,
                                        const std::string* switcher,
                                        const core::NameRegistry& names) {
  const bool large = html.size() > kLargePage;
  auto doc = html::Document::Parse(html);
  if (!doc) return doc.error();
  std::string().swap(html);
  RewriteDocument(*doc, current, switcher, names);
  return Finish(std::move(*doc), large);
}

namespace {

boost::asio::awaitable<Result<PageOutcome>> RewriteFromLatest(std::shared_ptr<PagePool> pool,
                                                              std::string html, int64_t current,
                                                              std::string request_path,
                                                              const core::InstanceList& servers,
                                                              const core::NameRegistry& names) {
  // Shared with the job, which may outlive this frame (see RewritePage).
  auto page = std::make_shared<std::string>(std::move(html));
  const size_t size = page->size();
  const core::NameRegistry* registry = &names;
  const core::InstanceList* instances = &servers;
  struct Pass {
    size_t depth = 0;
    std::optional<Result<std::string>> done;
  };
  std::function<Pass()> job = [page, current, registry, instances,
                               path = std::move(request_path)]() {
    Pass pass;
    pass.depth = EstimateNestingDepth(*page);
    if (pass.depth > kMaxPageDepth) return pass;
    try {
      pass.done = RewriteUnlessAccountMenu(*page, current, *registry);
      if (!pass.done) {
        const std::string switcher =
            RenderSwitcherEntries(LatestSwitcherEntries(*instances, *registry), current, path);
        pass.done = RewriteWithSwitcherText(*page, current, switcher, *registry);
      }
    } catch (const std::bad_alloc&) {
      pass.done = Result<std::string>(Error::Format("page rewriting: out of memory"));
    }
    return pass;
  };
  auto run = pool->Run<Pass>(size, std::move(job));
  std::optional<Pass> pass = co_await std::move(run);
  if (!pass) co_return PageOutcome{PageOutcome::Kind::kBusy, std::move(*page)};
  if (pass->depth > kMaxPageDepth) {
    co_return PageOutcome{PageOutcome::Kind::kTooDeep, std::move(*page), pass->depth};
  }
  if (!*pass->done) co_return pass->done->error();
  co_return PageOutcome{PageOutcome::Kind::kRewritten, std::move(**pass->done)};
}

}  // namespace

boost::asio::awaitable<Result<PageOutcome>> RewritePage(
    std::shared_ptr<PagePool> pool, std::string html, int64_t current, std::string request_path,
    const core::InstanceList& servers, const core::NameRegistry& names, core::HealthPolls* polls) {
  if (polls == nullptr) {
    co_return co_await RewriteFromLatest(std::move(pool), std::move(html), current,
                                         std::move(request_path), servers, names);
  }
  // The page is shared with the jobs, which may outlive this frame: it stays whole until a job
  // parses it, so that a page that is not rewritten after all still goes out as it came.
  auto page = std::make_shared<std::string>(std::move(html));
  const size_t size = page->size();
  const core::NameRegistry* registry = &names;
  struct FirstPass {
    size_t depth = 0;
    std::optional<Result<std::string>> done;  // nothing: the page needs the switcher
  };
  // The jobs and their awaitables are named: g++ 12 destroys some temporaries of a co_await
  // expression twice, which for the page's shared pointer frees the page early.
  std::function<FirstPass()> first_job = [page, current, registry]() {
    FirstPass pass;
    pass.depth = EstimateNestingDepth(*page);
    if (pass.depth > kMaxPageDepth) return pass;
    try {
      pass.done = RewriteUnlessAccountMenu(*page, current, *registry);
    } catch (const std::bad_alloc&) {
      pass.done = Result<std::string>(Error::Format("page rewriting: out of memory"));
    }
    return pass;
  };
  auto first_run = pool->Run<FirstPass>(size, std::move(first_job));
  std::optional<FirstPass> first = co_await std::move(first_run);
  if (!first) co_return PageOutcome{PageOutcome::Kind::kBusy, std::move(*page)};
  if (first->depth > kMaxPageDepth) {
    co_return PageOutcome{PageOutcome::Kind::kTooDeep, std::move(*page), first->depth};
  }
  if (first->done) {
    if (!*first->done) co_return first->done->error();
    co_return PageOutcome{PageOutcome::Kind::kRewritten, std::move(**first->done)};
  }
  // The switcher is built only for a page whose parsed tree holds the account menu, and the
  // polls that build it are awaited with no parsed document in memory (under load, one page per
  // open connection would wait there). A page with the menu is therefore parsed in full only
  // after the polls. Building the switcher writes the name registry; the walk reads it
  // afterwards and never holds its lock across a poll.
  std::optional<std::string> switcher;
  auto built = co_await buildServerSwitchTemplate(current, request_path, servers, *polls);
  if (built) {
    switcher = std::move(*built);
  } else {
    log::Error("could not build server switching template", {{"error", built.error().message()}});
  }
  std::function<Result<std::string>()> second_job =
      [page, current, registry, switcher = std::move(switcher)]() -> Result<std::string> {
    try {
      return RewriteWithSwitcher(*page, current, switcher ? &*switcher : nullptr, *registry);
    } catch (const std::bad_alloc&) {
      return Error::Format("page rewriting: out of memory");
    }
  };
  auto second_run = pool->Run<Result<std::string>>(size, std::move(second_job));
  std::optional<Result<std::string>> second = co_await std::move(second_run);
  if (!second) co_return PageOutcome{PageOutcome::Kind::kBusy, std::move(*page)};
  if (!*second) co_return second->error();
  co_return PageOutcome{PageOutcome::Kind::kRewritten, std::move(**second)};
}

}  // namespace msup::front
