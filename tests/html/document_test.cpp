#include "util/html/document.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace msup::html {
namespace {

Document MustParse(std::string_view html) {
  auto doc = Document::Parse(html);
  EXPECT_TRUE(doc) << doc.error().message();
  return std::move(*doc);
}

std::string MustSerialize(const Document& doc) {
  auto out = doc.Serialize();
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

Node First(const Document& doc, std::string_view tag) {
  Node found;
  Walk(doc.Root(), [&](Node node) {
    if (!found && node.IsElement(tag)) found = node;
    return Visit::kChildren;
  });
  return found;
}

TEST(Document, SerialisesNormalisedDocument) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"ImpliedElements", "<p>hi", "<html><head></head><body><p>hi</p></body></html>"},
      {"Doctype", "<!DOCTYPE html><title>t</title>",
       "<!DOCTYPE html><html><head><title>t</title></head><body></body></html>"},
      {"AttributeQuotingAndEscaping", "<a href=/x?a=1&amp;b=2 title='say \"hi\"' hidden>x</a>",
       "<html><head></head><body><a href=\"/x?a=1&amp;b=2\" title=\"say &quot;hi&quot;\" "
       "hidden=\"\">x</a></body></html>"},
      {"TextEscaping", "<p>a &lt; b &amp; c</p>",
       "<html><head></head><body><p>a &lt; b &amp; c</p></body></html>"},
      {"ScriptKeptRaw", "<script>if (a < b && c) {}</script>",
       "<html><head><script>if (a < b && c) {}</script></head><body></body></html>"},
      {"UpperCaseNamesLowered", "<DIV ID=x>y</DIV>",
       "<html><head></head><body><div id=\"x\">y</div></body></html>"},
      {"NonAscii", "<p>Zürich · 東京</p>",
       "<html><head></head><body><p>Zürich · 東京</p></body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustSerialize(MustParse(c.input)), c.want);
  }
}

// What a browser builds from the input and from the output must be the same tree; each case is
// one class where the parser alone builds a different one (the differential test against an
// independent parser covers the classes broadly).
TEST(Document, ParsesAndSerialisesAsABrowserReadsThePage) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"ByteOrderMarkDropped", "\xEF\xBB\xBF<!DOCTYPE html><title>t</title>",
       "<!DOCTYPE html><html><head><title>t</title></head><body></body></html>"},
      {"RawTextKeepsReferencesAfterAStrayEndTag", "<style>&amp;</p>&lt;</style>",
       "<html><head><style>&amp;</p>&lt;</style></head><body></body></html>"},
      {"TitleStillDecodes", "<title>&amp;</p></title>",
       "<html><head><title>&amp;&lt;/p&gt;</title></head><body></body></html>"},
      {"NoscriptIsRawTextWithScriptingOn", "<head><noscript><img src=p.gif></noscript></head>",
       "<html><head><noscript><img src=p.gif></noscript></head><body></body></html>"},
      {"QuirksDoctypeKeepsTableInParagraph",
       "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p><table></table>",
       "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><html><head></head>"
       "<body><p><table></table></p></body></html>"},
      {"StandardsDoctypeClosesParagraph", "<!DOCTYPE html><p><table></table>",
       "<!DOCTYPE html><html><head></head><body><p></p><table></table></body></html>"},
      {"ForceQuirksDoctypeWrittenAsGiven", "<!DOCTYPE html SYSTEM><p><table></table>",
       "<!DOCTYPE html SYSTEM><html><head></head><body><p><table></table></p></body></html>"},
      {"LeadingLineFeedOfPreKept", "<!DOCTYPE html><pre>\n\nx</pre>",
       "<!DOCTYPE html><html><head></head><body><pre>\n\nx</pre></body></html>"},
      {"CarriageReturnAsReference", "<!DOCTYPE html><p title=\"a&#13;\">&#13;</p>",
       "<!DOCTYPE html><html><head></head><body><p title=\"a&#13;\">&#13;</p></body></html>"},
      {"ForeignStyleEscaped", "<!DOCTYPE html><svg><style>a&lt;b</style></svg>",
       "<!DOCTYPE html><html><head></head><body><svg><style>a&lt;b</style></svg></body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustSerialize(MustParse(c.input)), c.want);
  }
}

TEST(Document, ReusedParsersKeepDocumentsApart) {
  // Parse trees are recycled; documents alive at the same time, and documents
  // parsed after others were destroyed, must each hold only their own nodes.
  std::vector<Document> docs;
  for (int i = 0; i < 6; ++i) docs.push_back(MustParse("<p>" + std::to_string(i) + "</p>"));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(MustSerialize(docs[i]),
              "<html><head></head><body><p>" + std::to_string(i) + "</p></body></html>");
  }
  docs.clear();
  EXPECT_EQ(MustSerialize(MustParse("<b>new</b>")),
            "<html><head></head><body><b>new</b></body></html>");
}

// Trees are recycled across threads: threads that parse and then end (as the page threads do at
// shutdown) leave trees that later parses on other threads take up.
TEST(Document, ThreadsThatParsedCanEndAndOthersReuseTheirTrees) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 8; ++i) {
          const std::string text = std::to_string(t) + "." + std::to_string(i);
          EXPECT_EQ(MustSerialize(MustParse("<i>" + text + "</i>")),
                    "<html><head></head><body><i>" + text + "</i></body></html>");
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(MustSerialize(MustParse("<b>after</b>")),
            "<html><head></head><body><b>after</b></body></html>");
}

TEST(Document, ReadsAttributesExactly) {
  Document doc = MustParse(R"(<span data-server-id="abc" data-empty="" data-bare>x</span>)");
  Node span = First(doc, "span");
  ASSERT_TRUE(span);
  EXPECT_EQ(span.ElementName(), "span");
  EXPECT_EQ(span.Attribute("data-server-id"), "abc");
  EXPECT_EQ(span.Attribute("data-empty"), "");
  EXPECT_EQ(span.Attribute("data-bare"), "");
  EXPECT_EQ(span.Attribute("data-server"), std::nullopt);
  EXPECT_EQ(span.Attribute("DATA-SERVER-ID"), std::nullopt);
  EXPECT_TRUE(span.FirstChild().IsText());
  EXPECT_EQ(span.FirstChild().Text(), "x");
  EXPECT_FALSE(span.FirstChild().IsElement("span"));
  EXPECT_EQ(Node().Attribute("id"), std::nullopt);
}

TEST(Document, WalksInDocumentOrderAndSkipsOnRequest) {
  Document doc = MustParse("<div id=a><p id=b><i id=c></i></p><p id=d></p></div><div id=e></div>");
  std::vector<std::string> seen;
  Walk(doc.Root(), [&](Node node) {
    if (auto id = node.Attribute("id")) seen.emplace_back(*id);
    return node.Attribute("id") == "b" ? Visit::kSkipChildren : Visit::kChildren;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "d", "e"}));

  seen.clear();
  Walk(doc.Root(), [&](Node node) {
    if (auto id = node.Attribute("id")) seen.emplace_back(*id);
    return node.Attribute("id") == "c" ? Visit::kStop : Visit::kChildren;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

  // A walk started below the root stays inside that subtree.
  seen.clear();
  Walk(First(doc, "p"), [&](Node node) {
    if (auto id = node.Attribute("id")) seen.emplace_back(*id);
    return Visit::kChildren;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
}

TEST(Document, FindsElementsByAttribute) {
  Document doc =
      MustParse("<ul><li id=x>1</li><li id=y>2</li><li id=x>3</li></ul><div id=x></div>");
  auto found = FindElements(doc.Root(), "li", "id", "x");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].FirstChild().Text(), "1");
  EXPECT_EQ(found[1].FirstChild().Text(), "3");
  EXPECT_TRUE(FindElements(doc.Root(), "li", "id", "z").empty());
  EXPECT_EQ(FindFirstElement(doc.Root(), "li", "id", "x"), found[0]);
  EXPECT_FALSE(FindFirstElement(doc.Root(), "li", "id", "z"));
}

TEST(Document, FindsElementUpToTheTagAfterAPosition) {
  struct Case {
    const char* name;
    std::string html;
    bool want;
  };
  // `from` is just past the first id's bytes, so the parse ends at the first '>' after them.
  const Case cases[] = {
      {"Element", "<ul><li id=menu class=x>a</li></ul><p>rest", true},
      {"QuotedValue", "<ul><li id=\"menu\">a</li></ul>", true},
      {"LongerValue", "<ul><li id=menux>a</li></ul>", false},
      {"CutValue", "<ul><li id=\"menu>\">a</li></ul>", false},
      {"TagCutInALaterValue", "<ul><li id=menu title=\"a>b\">a</li></ul>", false},
      {"OtherElement", "<div id=menu>a</div>", false},
      {"InScript", "<script>'<li id=menu>'</script><ul><li id=menu>a</li></ul>", false},
      {"InComment", "<!-- <li id=menu> --><ul><li id=menu>a</li></ul>", false},
      {"IgnoredInSelect", "<select><li id=menu>a</li></select>", false},
      {"NoTagEnd", "<ul><li id=menu", false},
      {"ByteOrderMark", "\xEF\xBB\xBF<ul><li id=menu>a</li></ul>", true},
  };
  const ElementQuery query{"li", "id", "menu"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = c.html.find("id=") + 3;
    const size_t from = c.html.find("menu", at) + 4;
    auto found = Document::FindsElementUpTo(c.html, from, query);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(std::holds_alternative<bool>(*found));
    EXPECT_EQ(std::get<bool>(*found), c.want);
    // A match up to there is one in the whole page.
    if (std::get<bool>(*found)) {
      EXPECT_TRUE(FindFirstElement(MustParse(c.html).Root(), "li", "id", "menu"));
    }
  }
}

TEST(Document, NamesOnlyHtmlElements) {
  Document doc = MustParse("<p>t<!--c--><svg><a></a></svg></p>");
  Node p = First(doc, "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(doc.Root().ElementName(), "");
  EXPECT_EQ(p.FirstChild().ElementName(), "");                // text
  EXPECT_EQ(p.FirstChild().NextSibling().ElementName(), "");  // comment
  Node svg = p.FirstChild().NextSibling().NextSibling();
  EXPECT_EQ(svg.ElementName(), "");  // foreign
  ASSERT_TRUE(svg.FirstChild());
  EXPECT_FALSE(svg.FirstChild().IsElement("a"));
  EXPECT_FALSE(First(doc, "a"));
}

TEST(Document, AppendsFragmentParsedInElementContext) {
  Document doc = MustParse("<ul><li id=me>m</li></ul>");
  Node li = First(doc, "li");
  ASSERT_TRUE(li);
  // In an li's context a leading <li> starts a new item rather than being dropped, and a
  // custom element keeps its name.
  auto nodes = doc.ParseFragment(R"(<li class="a">x<my-tag k="v">y</my-tag></li><!--c-->t)", li);
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 3u);
  for (Node node : *nodes) ASSERT_TRUE(doc.AppendChild(li.Parent(), node));
  EXPECT_EQ(MustSerialize(doc),
            "<html><head></head><body><ul><li id=\"me\">m</li><li class=\"a\">x<my-tag "
            "k=\"v\">y</my-tag></li><!--c-->t</ul></body></html>");
}

TEST(Document, FragmentInBodyContextAndAppendedNodesAreWalked) {
  Document doc = MustParse("<p>x</p>");
  Node body = First(doc, "body");
  ASSERT_TRUE(body);
  std::vector<std::string> seen;
  Walk(doc.Root(), [&](Node node) {
    if (node.IsElement("body")) {
      auto nodes = doc.ParseFragment("<script>var a = 1 < 2;</script>", node);
      EXPECT_TRUE(nodes);
      if (nodes) {
        for (Node n : *nodes) EXPECT_TRUE(doc.AppendChild(node, n));
      }
    }
    if (auto tag = node.ElementName(); !tag.empty()) seen.emplace_back(tag);
    return Visit::kChildren;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"html", "head", "body", "p", "script"}));
  EXPECT_EQ(MustSerialize(doc),
            "<html><head></head><body><p>x</p><script>var a = 1 < 2;</script></body></html>");
}

TEST(Document, FragmentNeedsElementContext) {
  Document doc = MustParse("<p>x</p>");
  EXPECT_FALSE(doc.ParseFragment("<b>", doc.Root()));
  EXPECT_FALSE(doc.ParseFragment("<b>", Node()));
}

TEST(Document, SetsText) {
  Document doc = MustParse("<p><span>old</span><b><i>a</i>b</b><!--c--></p>");
  Node span = First(doc, "span");
  auto text = doc.SetText(span.FirstChild(), "a <b>new</b> & longer text than before");
  ASSERT_TRUE(text);
  EXPECT_EQ(span.FirstChild(), *text);
  EXPECT_EQ(text->Text(), "a <b>new</b> & longer text than before");
  ASSERT_TRUE(doc.SetText(First(doc, "b"), "plain"));
  ASSERT_TRUE(doc.SetText(First(doc, "b").NextSibling(), "note"));
  ASSERT_TRUE(doc.SetText(First(doc, "b").FirstChild(), "again"));
  EXPECT_EQ(MustSerialize(doc),
            "<html><head></head><body><p><span>a &lt;b&gt;new&lt;/b&gt; &amp; longer text "
            "than before</span><b>again</b><!--note--></p></body></html>");
  EXPECT_FALSE(doc.SetText(Node(), "x"));
  EXPECT_FALSE(doc.SetText(doc.Root(), "x"));
}

}  // namespace
}  // namespace msup::html
