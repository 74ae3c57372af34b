#include "util/html/document_mode.h"

#include <array>
#include <optional>
#include <string>

namespace msup::html {
namespace {

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// A doctype token as the tokenizer emits it. Only the parts that choose the mode are kept; a
// NUL in a name or identifier would become U+FFFD, which no comparison below matches, so it is
// kept as it is.
struct Doctype {
  std::string name;
  std::optional<std::string> public_id;
  std::optional<std::string> system_id;
  bool force_quirks = false;
};

// Reads the doctype whose "<!DOCTYPE" ends just before `at`, following the tokenizer's doctype
// states (a premature end or an unexpected character in an identifier sets force-quirks).
Doctype ReadDoctype(std::string_view s, size_t at) {
  Doctype d;
  auto skip_space = [&] {
    while (at < s.size() && IsSpace(s[at])) ++at;
  };
  // Bogus doctype: everything up to '>' is dropped; force-quirks keeps its value.
  auto bogus = [&](bool quirks) {
    d.force_quirks = d.force_quirks || quirks;
    return d;
  };
  // A quoted identifier starting at the quote `s[at]`: true when it closed properly.
  auto quoted = [&](std::string& out) {
    const char quote = s[at++];
    while (at < s.size() && s[at] != quote && s[at] != '>') out += s[at++];
    if (at >= s.size() || s[at] == '>') {
      d.force_quirks = true;
      return false;
    }
    ++at;  // the closing quote
    return true;
  };

  skip_space();
  if (at >= s.size() || s[at] == '>') return bogus(true);
  while (at < s.size() && !IsSpace(s[at]) && s[at] != '>') d.name += Lower(s[at++]);
  if (at >= s.size()) return bogus(true);
  skip_space();
  if (at >= s.size()) return bogus(true);
  if (s[at] == '>') return d;

  const bool is_public = StartsWithNoCase(s.substr(at), "public");
  const bool is_system = !is_public && StartsWithNoCase(s.substr(at), "system");
  if (!is_public && !is_system) return bogus(true);
  at += 6;
  skip_space();
  if (at >= s.size() || s[at] == '>' || (s[at] != '"' && s[at] != '\'')) return bogus(true);
  if (is_public) {
    d.public_id.emplace();
    if (!quoted(*d.public_id)) return d;
    skip_space();
    if (at >= s.size()) return bogus(true);
    if (s[at] == '>') return d;
    if (s[at] != '"' && s[at] != '\'') return bogus(true);
  }
  d.system_id.emplace();
  if (!quoted(*d.system_id)) return d;
  skip_space();
  if (at >= s.size()) return bogus(true);
  // Anything else after the system identifier makes a bogus doctype without force-quirks.
  return d;
}

constexpr std::array<std::string_view, 55> kQuirksPublicPrefixes = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

DocumentMode ModeOf(const Doctype& d) {
  if (d.force_quirks || d.name != "html") return DocumentMode::kQuirks;
  const std::string_view pub = d.public_id ? std::string_view(*d.public_id) : std::string_view();
  if (d.public_id) {
    for (std::string_view prefix : kQuirksPublicPrefixes) {
      if (StartsWithNoCase(pub, prefix)) return DocumentMode::kQuirks;
    }
    if (EqualsNoCase(pub, "-//w3o//dtd w3 html strict 3.0//en//") ||
        EqualsNoCase(pub, "-/w3c/dtd html 4.0 transitional/en") || EqualsNoCase(pub, "html")) {
      return DocumentMode::kQuirks;
    }
  }
  if (d.system_id &&
      EqualsNoCase(*d.system_id, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd")) {
    return DocumentMode::kQuirks;
  }
  const bool html401_loose = StartsWithNoCase(pub, "-//w3c//dtd html 4.01 frameset//") ||
                             StartsWithNoCase(pub, "-//w3c//dtd html 4.01 transitional//");
  if (html401_loose && !d.system_id) return DocumentMode::kQuirks;
  if (html401_loose || StartsWithNoCase(pub, "-//w3c//dtd xhtml 1.0 frameset//") ||
      StartsWithNoCase(pub, "-//w3c//dtd xhtml 1.0 transitional//")) {
    return DocumentMode::kLimitedQuirks;
  }
  return DocumentMode::kNoQuirks;
}

// The end of the comment whose "<!--" ends just before `at`: the position after its last byte.
size_t CommentEnd(std::string_view s, size_t at) {
  // "<!-->" and "<!--->" are (empty) comments of their own.
  if (s.substr(at, 1) == ">") return at + 1;
  if (s.substr(at, 2) == "->") return at + 2;
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] != '-' || s.substr(i, 2) != "--") continue;
    if (s.substr(i, 3) == "-->") return i + 3;
    if (s.substr(i, 4) == "--!>") return i + 4;
  }
  return s.size();
}

}  // namespace

DocumentStart DocumentStartOf(std::string_view s) {
  size_t at = 0;
  for (;;) {
    while (at < s.size() && IsSpace(s[at])) ++at;
    // Nothing but whitespace and comments: the end of the input selects quirks mode.
    if (at >= s.size()) return {};
    if (s[at] != '<') return {};
    const std::string_view rest = s.substr(at);
    if (rest.substr(0, 4) == "<!--") {
      at = CommentEnd(s, at + 4);
    } else if (StartsWithNoCase(rest, "<!doctype")) {
      DocumentStart start{.mode = ModeOf(ReadDoctype(s, at + 9)), .doctype = {}};
      // Neither a name nor a quoted identifier can hold '>': the first one ends the doctype.
      if (const size_t end = s.find('>', at); end != std::string_view::npos) {
        start.doctype = s.substr(at, end + 1 - at);
      }
      return start;
    } else if (rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "<!" ||
               (rest.substr(0, 2) == "</" && rest.size() > 2 && !IsAsciiAlpha(rest[2]) &&
                rest[2] != '>')) {
      // A bogus comment, up to the next '>'.
      const size_t end = s.find('>', at + 2);
      at = end == std::string_view::npos ? s.size() : end + 1;
    } else if (rest.substr(0, 3) == "</>") {
      at += 3;  // Dropped by the tokenizer: no token at all.
    } else {
      return {};  // A tag or text.
    }
  }
}

}  // namespace msup::html
