#pragma once
// The document mode (quirks, limited quirks, no quirks) that a page's start selects. Internal to
// util/html: the parser keeps a doctype's mode but decides it wrongly for some doctypes, so the
// mode is worked out here from the bytes and given to the parser.

#include <string_view>

namespace msup::html {

enum class DocumentMode { kNoQuirks, kLimitedQuirks, kQuirks };

struct DocumentStart {
  DocumentMode mode = DocumentMode::kQuirks;
  // The doctype that selected the mode, as written from "<!" to ">"; empty when there is none
  // (or it runs to the end of the input).
  std::string_view doctype;
};

// The mode of a document whose (decoded, byte-order-mark-free) text is `html`: what its first
// token other than whitespace and comments selects. A doctype selects by its name and
// identifiers; anything else, or nothing, selects quirks mode.
DocumentStart DocumentStartOf(std::string_view html);

}  // namespace msup::html
