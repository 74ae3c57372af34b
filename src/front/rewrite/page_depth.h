#pragma once
// A cheap look at how deep the tree of an HTML page can grow, before the page is parsed.

#include <cstddef>
#include <string_view>

namespace msup::front {

// Browsers stop nesting the tree at this depth; a page that needs more is no real page.
inline constexpr size_t kMaxPageDepth = 512;

// The deepest nesting of elements that parsing `html` can build, estimated from above in one
// pass over the bytes, without building a tree: comments, doctypes and the text of raw-text
// elements (script, style, textarea, title, ...) are skipped, void elements and self-closed
// foreign elements never open, elements with optional end tags (li, p, dt, dd, option, tr, td,
// ...) close their open sibling, formatting elements (b, i, a, ...) that the parser would
// reopen stay counted, and end tags that the parser would ignore close nothing. Counting stops
// once the depth passes `limit`: the result is then limit + 1. Runs in time linear in the size
// of `html` for a fixed limit, and keeps at most `limit` + 1 open elements.
size_t EstimateNestingDepth(std::string_view html, size_t limit = kMaxPageDepth);

}  // namespace msup::front
