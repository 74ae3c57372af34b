#pragma once
// Rewriting of the HTML pages that instances answer with.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/health_polls.h"
#include "core/name_registry.h"
#include "core/server.h"
#include "front/rewrite/page_pool.h"
#include "util/error.h"

namespace msup::html {
class Document;
}

namespace msup::front {

// Browsers stop nesting the tree at this depth; a page that nests deeper (elements, the html
// element counted as 1) is no real page, and its parse is stopped there.
inline constexpr size_t kMaxPageDepth = 512;

// What RewritePage made of a page.
struct PageOutcome {
  enum class Kind {
    kRewritten,  // `page` is the rewritten page
    kTooDeep,    // nested deeper than kMaxPageDepth: `page` is the page as it came
    kBusy,       // the pool's queue was full (or the pool stopped): `page` is the page as it came
    kFailed,     // the rewriting failed with `failure` (it threw): nothing of the page is left
  };
  Kind kind = Kind::kRewritten;
  std::string page;
  size_t depth = 0;     // kTooDeep: the depth the parse reached
  std::string failure;  // kFailed: what was thrown
};

// Parses `html` as an HTML5 document and rewrites it for the front: the server switcher after
// the account menu, the address-bar script at the end of the body, and instance names in spans
// carrying data-server-id. Gives the serialised document; a parse or serialisation failure is
// the error. `current` is the Number of the instance that answered; `request_path` the path of
// the request as forwarded to it. Names come from `names`, which the polls fill; `names` and
// `servers` must outlive `pool`'s jobs. Parsing and serialising run on `pool`, with one
// exception: whether a page shows the account menu within its first kMenuLookOnLoop bytes is
// looked up on the caller's loop, so that such a page goes to the pool once, after its polls.
// Every parse stops past kMaxPageDepth.
// The switcher is built from a health check of every instance made through `polls`, the polls
// of the caller's event loop (awaited on its executor), which must outlive the call; when
// `polls` is null, from the instances' latest answers as the health monitor keeps them
// (LatestSwitcherEntries), with no poll, in the same job as the rest of the rewriting.
boost::asio::awaitable<Result<PageOutcome>> RewritePage(
    std::shared_ptr<PagePool> pool, std::string html, int64_t current, std::string request_path,
    const core::InstanceList& servers, const core::NameRegistry& names, core::HealthPolls* polls);

// How far into a page RewritePage looks for the account menu on the caller's loop: a parse of
// that much costs about what sending it does.
inline constexpr size_t kMenuLookOnLoop = 16 * 1024;

// RewritePage in steps, for callers that take the health checks themselves (the benchmark):
// LookForAccountMenu, RewriteUnlessAccountMenu when the menu was not seen, then, when the page
// needs its switcher, the polls and RewriteWithSwitcher (or RewriteWithSwitcherText).
//
// What one step made of a page.
struct PagePass {
  enum class Kind {
    kRewritten,      // `page` is the rewritten page
    kNeedsSwitcher,  // the page shows the account menu: its switcher is needed first
    kTooDeep,        // nested deeper than kMaxPageDepth (`depth`): parsed no further
    kNotSeen,        // LookForAccountMenu: not shown up to the menu's id, or no id in the bytes
    kNotLooked,      // LookForAccountMenu: the id is there, but its tag ends past where it may look
  };
  Kind kind = Kind::kRewritten;
  std::string page = {};
  size_t depth = 0;
};
// Whether `html` shows the account menu, found by parsing it up to the end of the tag that
// holds the first copy of the menu's id in its bytes, when that tag ends within `up_to` bytes:
// kNeedsSwitcher when it does; kNotSeen when the bytes hold no such copy or the menu is not shown
// up to there (it may still be, later); kNotLooked; kTooDeep.
Result<PagePass> LookForAccountMenu(const std::string& html, size_t up_to);
// Rewrites a page that does not show the account menu, which needs no polls, and frees `html`;
// when it does show it, gives kNeedsSwitcher with `html` kept. Looks for the menu first as
// LookForAccountMenu does, unless `menu_looked` (it gave kNotSeen already).
Result<PagePass> RewriteUnlessAccountMenu(std::string& html, int64_t current,
                                          const core::NameRegistry& names,
                                          bool menu_looked = false);
// Rewrites a page that shows the account menu, once its polls are done: `switcher` is the
// built switcher, or null when the polls failed. Frees `html`.
Result<PagePass> RewriteWithSwitcher(std::string& html, int64_t current,
                                     const std::string* switcher, const core::NameRegistry& names);

// As RewriteWithSwitcher, but the switcher, HTML that this program made, is put into the
// serialised page as it is, in place of a marker the walk leaves after each account menu,
// instead of being parsed into the document: the same page, at the cost of the switcher's bytes
// alone, so that a page costs about the same whatever the number of instances. (The switcher's
// own escapes stay as written, "&#34;" where the serialiser would write a quote.)
Result<PagePass> RewriteWithSwitcherText(std::string& html, int64_t current,
                                         const std::string& switcher,
                                         const core::NameRegistry& names);

// The parts of the rewriting between parsing and serialising.
//
// True when the document shows the account menu, i.e. needs the switcher.
bool HasAccountMenu(const html::Document& doc);
// Walks the document once: appends `switcher` (when given; otherwise the account menu's
// children are left unvisited) after every account menu, the address-bar script for `current`
// to the body, and instance names from `names` to spans. Parse failures of the inserted parts
// are logged.
void RewriteDocument(html::Document& doc, int64_t current, const std::string* switcher,
                     const core::NameRegistry& names);

}  // namespace msup::front
