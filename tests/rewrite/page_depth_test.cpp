#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "front/rewrite/page_rewriter.h"
#include "util/html/document.h"

namespace msup::front {
namespace {

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// `piece` `times` times over, each '#' in it replaced by the number of the copy.
std::string Numbered(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    for (char c : piece) {
      if (c == '#') {
        out += std::to_string(i);
      } else {
        out += c;
      }
    }
  }
  return out;
}

// The deepest element of the tree that the parser builds from `html` (the document node is 0).
size_t ParsedDepth(std::string_view html) {
  auto doc = html::Document::Parse(html);
  EXPECT_TRUE(doc) << doc.error().message();
  if (!doc) return 0;
  size_t deepest = 0;
  html::Walk(doc->Root(), [&](html::Node node) {
    size_t depth = 0;
    for (html::Node up = node.Parent(); up; up = up.Parent()) ++depth;
    deepest = std::max(deepest, depth);
    return html::Visit::kChildren;
  });
  return deepest;
}

const std::string kRealPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8"><title>Results <b>not a tag</b></title>
  <link rel="stylesheet" href="/static/app.css">
  <style>div > p { color: red } /* <div><div><div> */</style>
  <script>var s = "<div><div><div>"; if (a < b && c > d) { document.write("<span>"); }</script>
</head>
<body>
  <!-- <div><div><div> a commented-out block -->
  <nav class="navbar"><ul class="nav">
    <li class="nav-item"><a href="/">Home</a>
    <li class="nav-item"><a href="/events">Events</a>
    <li id="user-account-dropdown" class="dropdown"><a href="#">Account</a>
      <ul class="dropdown-menu"><li><a href="/logout">Log out</a></li></ul>
    </li>
  </ul></nav>
  <main class="container">
    <h1>Results<small>today</small></h1>
    <p>First paragraph <b>bold <i>both</b> italic</i>
    <p>Second paragraph with <br> a break and <img src="x.png" alt="">
    <svg viewBox="0 0 10 10"><title>icon</title><g><path d="M0 0"/><path d="M1 1"/><circle r="1"/></g></svg>
    <table class="table">
      <thead><tr><th>Pos<th>Driver<th>Time</thead>
      <tr><td>1<td><span data-server-id="a">Name</span><td>1:23.456
      <tr><td>2<td><font color="red">Other</td><td>1:24.000
    </table>
    <form action="/x"><select name="s"><option>One<option selected>Two<optgroup label="g"><option>Three</select>
      <textarea name="t"><div><div></textarea><input type="text" name="q"></form>
    <dl><dt>Term<dd>Definition<dt>Term<dd>Definition</dl>
  </main>
</body>
</html>
)";

struct DepthCase {
  const char* name;
  std::string html;
  bool deep;
};

const DepthCase kDepthCases[] = {
    {"RealLookingPage", kRealPage, false},
    {"RealLookingPageRepeated", Repeat(kRealPage, 200), false},
    {"DivsClosed", Repeat("<div><span>x</span></div>", 5000), false},
    {"Divs600Deep", Repeat("<div>", 600), true},
    {"Divs100kDeep", Repeat("<div>", 100000), true},
    {"BoldRunUnclosed", Repeat("<b>x", 600), true},
    {"ItalicBoldRunUnclosed", Repeat("<i>x<b>y", 300), true},
    {"ListItemsWithoutEndTags", "<ul>" + Repeat("<li>item", 20000) + "</ul>", false},
    {"ParagraphsWithoutEndTags", Repeat("<p>text", 20000), false},
    {"ParagraphsBeforeDivs", Repeat("<p>text<div>block</div>", 5000), false},
    {"OptionsWithoutEndTags", "<select>" + Repeat("<option>o", 20000) + "</select>", false},
    {"TermsWithoutEndTags", "<dl>" + Repeat("<dt>t<dd>d", 10000) + "</dl>", false},
    {"RowsAndCellsWithoutEndTags", "<table>" + Repeat("<tr><td>a<td>b<th>c", 10000) + "</table>",
     false},
    {"CellsWithUnclosedFormatting", "<table>" + Repeat("<tr><td><b>a</td>", 5000) + "</table>",
     false},
    {"LinksWithoutEndTags", Repeat("<a href=x>link", 5000), false},
    {"HeadingsWithoutEndTags", Repeat("<h2>a<h3>b", 5000), false},
    {"SvgSelfClosed", "<svg>" + Repeat("<path d='M0 0'/>", 20000) + "</svg>", false},
    {"DivsInComment", "<!--" + Repeat("<div>", 5000) + "-->", false},
    {"DivsInScript", "<script>" + Repeat("'<div>';", 5000) + "</script>", false},
    {"DivsInStyleTextareaTitle",
     "<style>" + Repeat("<div>", 2000) + "</style><textarea>" + Repeat("<div>", 2000) +
         "</textarea><title>" + Repeat("<div>", 2000) + "</title>",
     false},
    {"DivsInNoscript", "<noscript>" + Repeat("<div>", 2000) + "</noscript>", false},
    {"DivsAfterEmptyComment", "<!-->" + Repeat("<div>", 600) + "-->", true},
    {"DivsInUnclosedScriptEndTagLookalike", "<script>x</scripty>" + Repeat("<div>", 600), false},
    {"DivsAfterScriptEnd", "<script>x</SCRIPT >" + Repeat("<div>", 600), true},
    {"SelfClosedDivs", Repeat("<div/>", 600), true},
    {"DivsBreakingOutOfSvg", "<svg>" + Repeat("<div/>", 600), true},
    {"FontBreakingOutOfSvg", "<svg>" + Repeat("<font color=red/>", 600), true},
    // The tree of misnested formatting grows by one element per copy: 303 deep.
    {"MisnestedBoldAndDiv", Repeat("<b><div></b>", 300), false},
    {"MisnestedBoldAndDivDeeper", Repeat("<b><div></b>", 600), true},
    {"FormattingReopenedAfterDiv", Numbered("<div><b id=#>t</div>", 600), true},
    {"SpanEndIgnoredPastDiv", Repeat("<span><div></span>", 300), true},
    {"ListItemEndIgnoredPastList", Repeat("<li><ul></li>", 300), true},
};

class DepthTest : public testing::TestWithParam<DepthCase> {};

// A parse bounded by the page depth stops on the pages that nest deeper, and builds the others
// whole, as the unbounded parse does.
TEST_P(DepthTest, ParseStopsPastTheLimit) {
  const DepthCase& c = GetParam();
  auto parsed = html::Document::ParseWithin(c.html, kMaxPageDepth);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto* deep = std::get_if<html::TooDeep>(&*parsed);
  ASSERT_EQ(deep != nullptr, c.deep) << (deep ? deep->depth : 0);
  if (deep) {
    EXPECT_GT(deep->depth, kMaxPageDepth);
    // Stopped within a piece of the page of the limit: no tree ever much deeper.
    EXPECT_LT(deep->depth, kMaxPageDepth + 2048);
  } else if (c.html.size() < 100000) {
    EXPECT_LE(ParsedDepth(c.html), kMaxPageDepth);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, DepthTest, testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return info.param.name; });

// The deep pages that the old one-pass estimate judged from above are what the parser builds:
// for every moderately deep page above, the tree the unbounded parse builds passes the limit.
TEST(Depth, ParserBuildsTheDeepPagesDeep) {
  for (const DepthCase& c : kDepthCases) {
    if (!c.deep || c.html.size() >= 100000) continue;
    SCOPED_TRACE(c.name);
    EXPECT_GT(ParsedDepth(c.html), kMaxPageDepth);
  }
}

// The bounded parse looks at the depth only: below the limit it gives the same document.
TEST(Depth, BelowTheLimitTheDocumentIsTheSame) {
  for (const DepthCase& c : kDepthCases) {
    if (c.deep) continue;
    SCOPED_TRACE(c.name);
    auto bounded = html::Document::ParseWithin(c.html, kMaxPageDepth);
    auto whole = html::Document::Parse(c.html);
    ASSERT_TRUE(bounded && whole);
    auto* doc = std::get_if<html::Document>(&*bounded);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->Serialize().value(), whole->Serialize().value());
  }
}

TEST(Depth, StopsCountingPastTheLimit) {
  auto deep = html::Document::ParseWithin(Repeat("<div>", 100), 10);
  ASSERT_TRUE(deep);
  ASSERT_TRUE(std::holds_alternative<html::TooDeep>(*deep));
  EXPECT_GT(std::get<html::TooDeep>(*deep).depth, 10u);
  // html, body and ten divs: twelve open elements.
  auto at_limit = html::Document::ParseWithin(Repeat("<div>", 10), 12);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(std::holds_alternative<html::Document>(*at_limit));
  for (const char* page : {"", "<", "<div class=\"unterminated"}) {
    auto parsed = html::Document::ParseWithin(page, kMaxPageDepth);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<html::Document>(*parsed)) << page;
  }
}

}  // namespace
}  // namespace msup::front
