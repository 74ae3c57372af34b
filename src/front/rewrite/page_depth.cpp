#include "front/rewrite/page_depth.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace msup::front {
namespace {

// The scan follows the HTML5 tree builder only as far as it makes elements leave the stack of
// open elements: wherever it cannot tell cheaply, it keeps elements open, so that the estimate
// errs high. Each rule below that closes something is one the tree builder applies as well.

using Names = std::initializer_list<std::string_view>;

bool In(std::string_view name, Names names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const Names kVoid = {"area",  "base",  "basefont", "bgsound", "br",    "col",    "embed",
                     "frame", "hr",    "image",    "img",     "input", "keygen", "link",
                     "meta",  "param", "source",   "track",   "wbr"};
// Elements whose text runs to their own end tag (when not inside svg or math); noscript too, as
// the parser runs with scripting on.
const Names kRawText = {"script", "style",   "textarea", "title",   "xmp",
                        "iframe", "noembed", "noframes", "noscript"};
// The parser reopens these when one is closed by another element's end tag.
const Names kFormatting = {"a",    "b", "big",   "code",   "em",     "font", "i",
                           "nobr", "s", "small", "strike", "strong", "tt",   "u"};
// Elements that stop the search of an ordinary end tag for its element.
const Names kSpecial = {"address",
                        "applet",
                        "area",
                        "article",
                        "aside",
                        "base",
                        "basefont",
                        "bgsound",
                        "blockquote",
                        "body",
                        "br",
                        "button",
                        "caption",
                        "center",
                        "col",
                        "colgroup",
                        "dd",
                        "details",
                        "dir",
                        "div",
                        "dl",
                        "dt",
                        "embed",
                        "fieldset",
                        "figcaption",
                        "figure",
                        "footer",
                        "form",
                        "frame",
                        "frameset",
                        "h1",
                        "h2",
                        "h3",
                        "h4",
                        "h5",
                        "h6",
                        "head",
                        "header",
                        "hgroup",
                        "hr",
                        "html",
                        "iframe",
                        "img",
                        "input",
                        "keygen",
                        "li",
                        "link",
                        "listing",
                        "main",
                        "marquee",
                        "menu",
                        "meta",
                        "nav",
                        "noembed",
                        "noframes",
                        "noscript",
                        "object",
                        "ol",
                        "p",
                        "param",
                        "plaintext",
                        "pre",
                        "script",
                        "search",
                        "section",
                        "select",
                        "source",
                        "style",
                        "summary",
                        "table",
                        "tbody",
                        "td",
                        "template",
                        "textarea",
                        "tfoot",
                        "th",
                        "thead",
                        "title",
                        "tr",
                        "track",
                        "ul",
                        "wbr",
                        "xmp",
                        "mi",
                        "mo",
                        "mn",
                        "ms",
                        "mtext",
                        "annotation-xml",
                        "foreignobject",
                        "desc"};
// Ends of the default scope (integration points of svg and math included).
const Names kScope = {"applet",         "caption",       "html", "table", "td", "th", "marquee",
                      "object",         "template",      "mi",   "mo",    "mn", "ms", "mtext",
                      "annotation-xml", "foreignobject", "desc", "title"};
const Names kTableScope = {"html", "table", "template"};
const Names kTableParts = {"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"};
// Elements that mark where the parser stops reopening formatting elements.
const Names kMarkers = {"applet", "caption", "marquee", "object", "template", "td", "th"};
// Start tags that close an open p element in button scope.
const Names kClosesP = {
    "address", "article", "aside",     "blockquote", "center", "details", "dialog",  "dir",
    "div",     "dl",      "fieldset",  "figcaption", "figure", "footer",  "header",  "hgroup",
    "main",    "menu",    "nav",       "ol",         "p",      "search",  "section", "summary",
    "ul",      "h1",      "h2",        "h3",         "h4",     "h5",      "h6",      "pre",
    "listing", "form",    "plaintext", "xmp",        "hr",     "li",      "dd",      "dt"};
const Names kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};
// HTML start tags that end svg or math content.
const Names kBreakout = {
    "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
    "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
    "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
    "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
    "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};

// What the scan needs to know of an element's name, as bits; one lookup per tag.
enum KindBit : uint16_t {
  kIsVoid = 1 << 0,
  kIsRawText = 1 << 1,
  kIsFormatting = 1 << 2,
  kIsSpecial = 1 << 3,
  kIsScope = 1 << 4,
  kIsTablePart = 1 << 5,
  kIsMarker = 1 << 6,
  kClosesAP = 1 << 7,
  kIsHeading = 1 << 8,
  kBreaksOut = 1 << 9,
};

uint16_t KindsOf(std::string_view name) {
  static const auto* const kinds = [] {
    auto* map = new std::unordered_map<std::string_view, uint16_t>();
    const std::pair<const Names*, uint16_t> sets[] = {
        {&kVoid, kIsVoid},        {&kRawText, kIsRawText}, {&kFormatting, kIsFormatting},
        {&kSpecial, kIsSpecial},  {&kScope, kIsScope},     {&kTableParts, kIsTablePart},
        {&kMarkers, kIsMarker},   {&kClosesP, kClosesAP},  {&kHeadings, kIsHeading},
        {&kBreakout, kBreaksOut},
    };
    for (const auto& [names, bit] : sets) {
      for (std::string_view name : *names) (*map)[name] |= bit;
    }
    return map;
  }();
  auto found = kinds->find(name);
  return found == kinds->end() ? 0 : found->second;
}

// True when `text` is `lower` in any letter case (`lower` being lower case).
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Open {
  Open(std::string n, bool in_foreign, bool is_integration)
      : name(std::move(n)), foreign(in_foreign), integration(is_integration) {
    const uint16_t kinds = KindsOf(name);
    heading = (kinds & kIsHeading) != 0;
    special = (kinds & kIsSpecial) != 0;
    scope = (kinds & kIsScope) != 0;
    formatting = !foreign && (kinds & kIsFormatting) != 0;
    marker = !foreign && (kinds & kIsMarker) != 0;
  }

  std::string name;
  bool foreign;      // in svg or math
  bool integration;  // a foreign element whose children are HTML
  // The name's kinds, looked up once: searches of the open elements read them often.
  bool heading = false;
  bool special = false;
  bool scope = false;
  bool formatting = false;
  bool marker = false;
};

// A tag as the tokenizer reads it.
struct Tag {
  std::string name;
  bool end = false;
  bool self_closing = false;
  bool font_attribute = false;  // color, face or size (makes font leave svg or math)
  bool html_encoding = false;   // encoding="text/html" or "application/xhtml+xml"
};

class DepthScan {
 public:
  DepthScan(std::string_view html, size_t limit) : html_(html), limit_(limit) {}

  size_t Run() {
    size_t at = 0;
    while (!over_) {
      const size_t lt = html_.find('<', at);
      if (lt == std::string_view::npos || lt + 1 >= html_.size()) break;
      at = lt + 1;
      const char c = html_[at];
      if (html_.substr(at, 3) == "!--") {
        at = SkipComment(at + 3);
      } else if (c == '!' || c == '?') {
        at = SkipPast('>', at);
      } else if (c == '/' && at + 1 < html_.size() && IsAlpha(html_[at + 1])) {
        Tag tag;
        tag.end = true;
        at = ReadTag(at + 1, tag);
        EndTag(tag.name);
      } else if (c == '/') {
        at = SkipPast('>', at);  // "</>" or a bogus comment
      } else if (IsAlpha(c)) {
        Tag tag;
        at = ReadTag(at, tag);
        if (at == std::string_view::npos) break;
        if (StartTag(tag) && !over_) {
          if (tag.name == "plaintext") break;  // the rest is text
          at = SkipRawText(tag.name, at);
          open_.pop_back();  // its end tag closed it
        }
      }
      if (at == std::string_view::npos) break;
    }
    return over_ ? limit_ + 1 : deepest_;
  }

 private:
  size_t SkipPast(char c, size_t from) const {
    const size_t found = html_.find(c, from);
    return found == std::string_view::npos ? found : found + 1;
  }

  // From just past "<!--": the comment ends at the first "-->" or "--!>"; "<!-->" and "<!--->"
  // are empty comments.
  size_t SkipComment(size_t from) const {
    if (html_.substr(from, 1) == ">") return from + 1;
    if (html_.substr(from, 2) == "->") return from + 2;
    for (size_t dash = html_.find("--", from); dash != std::string_view::npos;
         dash = html_.find("--", dash + 1)) {
      if (html_.substr(dash + 2, 1) == ">") return dash + 3;
      if (html_.substr(dash + 2, 2) == "!>") return dash + 4;
    }
    return std::string_view::npos;
  }

  // Reads the name and attributes of a tag whose name starts at `from`; gives the position just
  // past its '>', or npos when the page ends inside it.
  size_t ReadTag(size_t from, Tag& tag) const {
    size_t i = from;
    const size_t n = html_.size();
    while (i < n && !IsSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') {
      tag.name += Lower(html_[i++]);
    }
    for (;;) {
      while (i < n && IsSpace(html_[i])) ++i;
      if (i >= n) return std::string_view::npos;
      if (html_[i] == '>') return i + 1;
      if (html_[i] == '/') {
        ++i;
        if (i < n && html_[i] == '>') {
          tag.self_closing = true;
          return i + 1;
        }
        continue;
      }
      // An attribute: its name (a leading '=' belongs to it), then maybe a value.
      const size_t name_start = i++;
      while (i < n && !IsSpace(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') {
        ++i;
      }
      const std::string_view name = html_.substr(name_start, i - name_start);
      while (i < n && IsSpace(html_[i])) ++i;
      std::string_view value;
      if (i < n && html_[i] == '=') {
        ++i;
        while (i < n && IsSpace(html_[i])) ++i;
        if (i >= n) return std::string_view::npos;
        if (html_[i] == '"' || html_[i] == '\'') {
          const size_t close = html_.find(html_[i], i + 1);
          if (close == std::string_view::npos) return close;
          value = html_.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          const size_t start = i;
          while (i < n && !IsSpace(html_[i]) && html_[i] != '>') ++i;
          value = html_.substr(start, i - start);
        }
      }
      if (EqualsLower(name, "color") || EqualsLower(name, "face") || EqualsLower(name, "size")) {
        tag.font_attribute = true;
      }
      if (EqualsLower(name, "encoding")) {
        tag.html_encoding =
            EqualsLower(value, "text/html") || EqualsLower(value, "application/xhtml+xml");
      }
    }
  }

  // From just past the start tag of `name`: past its end tag ("</name" then a blank, '/' or '>'),
  // or npos when the text runs to the end of the page.
  size_t SkipRawText(const std::string& name, size_t from) const {
    for (size_t lt = html_.find("</", from); lt != std::string_view::npos;
         lt = html_.find("</", lt + 2)) {
      const size_t after = lt + 2 + name.size();
      if (after > html_.size()) return std::string_view::npos;
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) same = Lower(html_[lt + 2 + k]) == name[k];
      if (!same) continue;
      if (after == html_.size()) return std::string_view::npos;
      if (IsSpace(html_[after]) || html_[after] == '/' || html_[after] == '>') {
        return SkipPast('>', after);
      }
    }
    return std::string_view::npos;
  }

  bool Foreign() const { return !open_.empty() && open_.back().foreign; }
  bool InForeignContent() const { return Foreign() && !open_.back().integration; }

  // Handles a start tag; true when the element was opened and its text is raw.
  bool StartTag(const Tag& tag) {
    const std::string& name = tag.name;
    const uint16_t kinds = KindsOf(name);
    if (InForeignContent() &&
        ((kinds & kBreaksOut) != 0 || (name == "font" && tag.font_attribute))) {
      while (InForeignContent()) Pop(open_.size() - 1);
    }
    const bool foreign = name == "svg" || name == "math" || InForeignContent();
    if (foreign) {
      if (tag.self_closing) return false;
      const bool integration =
          In(name, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext"}) ||
          (name == "annotation-xml" && tag.html_encoding);
      Push(name, true, integration);
      return false;
    }
    if (name == "html" || name == "body" || name == "head") {
      // Only the first of each opens anything; later ones merge into it.
      bool& seen = name == "html" ? seen_html_ : name == "body" ? seen_body_ : seen_head_;
      if (seen || (name == "head" && seen_body_)) return false;
      seen = true;
    }
    if ((kinds & kClosesAP) != 0) CloseInScope("p", {"button"});
    if (name == "li") CloseSibling({"li"});
    if (name == "dd" || name == "dt") CloseSibling({"dd", "dt"});
    if ((kinds & kIsHeading) != 0 && !open_.empty() && open_.back().heading) {
      Pop(open_.size() - 1);
    }
    if (name == "option" && Top() == "option") Pop(open_.size() - 1);
    if (name == "optgroup") {
      if (Top() == "option") Pop(open_.size() - 1);
      if (Top() == "optgroup") Pop(open_.size() - 1);
    }
    if (In(name, {"rb", "rp", "rt", "rtc"}) && In(Top(), {"rb", "rp", "rt", "rtc"})) {
      Pop(open_.size() - 1);
    }
    if (name == "a" || name == "nobr") FormattingEnd(name);
    if (name == "tbody" || name == "thead" || name == "tfoot") {
      CloseWithin({"tbody", "thead", "tfoot"}, {"table", "template", "html"});
    }
    if (name == "tr") CloseWithin({"tr"}, {"table", "template", "html"});
    if (name == "td" || name == "th")
      CloseWithin({"td", "th"}, {"tr", "table", "template", "html"});
    // The rows and cells that a table implies.
    if ((name == "tr" || name == "td" || name == "th") && Top() == "table") {
      Push("tbody", false, false);
    }
    if ((name == "td" || name == "th") && In(Top(), {"tbody", "thead", "tfoot"})) {
      Push("tr", false, false);
    }
    if ((kinds & kIsVoid) != 0) return false;
    Push(name, false, false);
    return (kinds & kIsRawText) != 0;
  }

  void EndTag(const std::string& name) {
    if (name == "body" || name == "html" || name == "br") return;
    const uint16_t kinds = KindsOf(name);
    if ((kinds & kIsFormatting) != 0) {
      FormattingEnd(name);
      return;
    }
    if ((kinds & kIsTablePart) != 0) {
      CloseWithin({name}, kTableScope);
      return;
    }
    if (name == "li") {
      CloseInScope(name, {"ol", "ul"});
      return;
    }
    if (name == "p") {
      CloseInScope(name, {"button"});
      return;
    }
    if ((kinds & kIsSpecial) != 0) {
      CloseInScope(name, {});
      return;
    }
    // Any other end tag closes its element unless a special element comes first.
    for (size_t k = open_.size(); k-- > 0;) {
      if (open_[k].name == name) {
        Pop(k);
        return;
      }
      if (open_[k].special) return;
    }
  }

  // The end of a formatting element (or a new a or nobr, which ends the previous one).
  void FormattingEnd(const std::string& name) {
    for (size_t k = open_.size(); k-- > 0;) {
      if (open_[k].name != name) continue;
      // Past a special element the parser moves elements around: what stays open is unclear,
      // so nothing closes.
      for (size_t above = k + 1; above < open_.size(); ++above) {
        if (open_[above].special) return;
      }
      Pop(k, true);
      return;
    }
    // Not open: the parser forgets one it would have reopened.
    for (size_t k = reopened_.size(); k-- > 0;) {
      if (reopened_[k].empty()) return;  // a marker
      if (reopened_[k] == name) {
        reopened_.erase(reopened_.begin() + static_cast<std::ptrdiff_t>(k));
        --reopened_count_;
        return;
      }
    }
  }

  // Closes the nearest open `name` unless an element of the default scope, or of `more`, comes
  // first.
  void CloseInScope(std::string_view name, Names more) {
    for (size_t k = open_.size(); k-- > 0;) {
      if (open_[k].name == name) {
        Pop(k);
        return;
      }
      if (open_[k].scope || In(open_[k].name, more)) return;
    }
  }

  // Closes the nearest open element named in `names` unless one named in `stops` comes first.
  void CloseWithin(Names names, Names stops) {
    for (size_t k = open_.size(); k-- > 0;) {
      if (In(open_[k].name, names)) {
        Pop(k);
        return;
      }
      if (In(open_[k].name, stops)) return;
    }
  }

  // An li, dd or dt closes an open sibling of `names`, searching past address, div and p only.
  void CloseSibling(Names names) {
    for (size_t k = open_.size(); k-- > 0;) {
      if (In(open_[k].name, names)) {
        Pop(k);
        return;
      }
      if (open_[k].special && !In(open_[k].name, {"address", "div", "p"})) return;
    }
  }

  std::string_view Top() const { return open_.empty() ? std::string_view() : open_.back().name; }

  void Push(std::string name, bool foreign, bool integration) {
    open_.emplace_back(std::move(name), foreign, integration);
    if (open_.back().marker) reopened_.emplace_back();
    Measure();
  }

  // Closes open_[index] and everything opened after it. Formatting elements closed by another
  // element's end (all but open_[index] when `own_end`) stay counted: the parser reopens them.
  void Pop(size_t index, bool own_end = false) {
    while (open_.size() > index) {
      Open closed = std::move(open_.back());
      open_.pop_back();
      const bool own = own_end && open_.size() == index;
      if (!own && closed.formatting) {
        reopened_.push_back(closed.name);
        ++reopened_count_;
      }
      if (closed.marker) {
        // Those reopened inside the marker's element are forgotten with it.
        while (!reopened_.empty() && !reopened_.back().empty()) {
          reopened_.pop_back();
          --reopened_count_;
        }
        if (!reopened_.empty()) reopened_.pop_back();
      }
    }
    Measure();
  }

  void Measure() {
    const size_t depth = open_.size() + reopened_count_;
    deepest_ = std::max(deepest_, depth);
    if (depth > limit_) over_ = true;
  }

  std::string_view html_;
  size_t limit_;
  std::vector<Open> open_;
  // Formatting elements the parser would reopen, with an empty name for each marker.
  std::vector<std::string> reopened_;
  size_t reopened_count_ = 0;  // the non-marker entries of reopened_
  size_t deepest_ = 0;
  bool over_ = false;
  bool seen_html_ = false;
  bool seen_body_ = false;
  bool seen_head_ = false;
};

}  // namespace

size_t EstimateNestingDepth(std::string_view html, size_t limit) {
  return DepthScan(html, limit).Run();
}

}  // namespace msup::front
