// The front's URL texts: percent-decoding, query values, integers, path cleaning and redirect
// resolution. The input is "<text>\n<second text>"; without a line feed the second text is empty.
// Beyond not crashing, each run checks properties the router relies on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/url.h"
#include "util/path.h"

namespace {

using namespace msup::front;
using msup::pathutil::CleanPath;

// Aborting is what makes the fuzzer count the input as a crash and keep it. The detail is printed
// with an explicit length because a string_view need not end in a NUL.
void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void CheckCleanPath(std::string_view path) {
  std::string clean = CleanPath(path);
  if (CleanPath(clean) != clean) Fail("CleanPath is not idempotent", path);
  if (clean.empty()) Fail("CleanPath gave nothing", path);
  if (!path.empty() && path[0] == '/') {
    if (clean[0] != '/') Fail("CleanPath lost the root", path);
    // The added slash lets one search also catch a dot segment at the end: "/a/.." becomes
    // "/a/../" and matches "/../". The root alone becomes "//", hence the size check before the
    // search for empty segments.
    std::string segments = clean + "/";
    if (segments.find("/../") != std::string::npos || segments.find("/./") != std::string::npos ||
        (clean.size() > 1 && segments.find("//") != std::string::npos)) {
      Fail("CleanPath left a dot segment or an empty one", path);
    }
  }
}

void CheckInt(std::string_view text) {
  auto value = ParseInt64(text);
  if (!value) return;
  // Values are compared, not texts, so an accepted spelling that differs from what to_string
  // writes is no failure.
  auto again = ParseInt64(std::to_string(*value));
  if (!again || *again != *value) Fail("ParseInt64 round trip", text);
}

void CheckEscapes(std::string_view text) {
  std::string escaped = EscapeForHeader(text);
  for (char c : escaped) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) Fail("EscapeForHeader left a byte", text);
  }
  // Text that already holds a percent sign is left out, since an escape in it such as "%41" could
  // come back as "A".
  if (text.find('%') == std::string_view::npos) {
    auto back = PathUnescape(escaped);
    if (!back || *back != text) Fail("PathUnescape does not undo EscapeForHeader", text);
  }
}

void CheckRedirect(std::string_view target, std::string_view request_path) {
  bool foreign = NamesSchemeOrHost(target);
  std::string location = ResolveRedirect(target, request_path);
  if (foreign) {
    if (location != target) Fail("ResolveRedirect changed a foreign target", target);
    return;
  }
  // A rooted result is only demanded when the request path is itself rooted.
  if (!request_path.empty() && request_path[0] == '/' && (location.empty() || location[0] != '/')) {
    Fail("ResolveRedirect left the root", target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\n');
  std::string_view first = input.substr(0, split);
  // Without a line feed, split + 1 would wrap to 0 and make the whole input the second text, so
  // npos is tested first.
  std::string_view second = split == std::string_view::npos ? "" : input.substr(split + 1);

  (void)PathUnescape(input);
  (void)FirstQueryValue(first, second);
  (void)FirstQueryValue(input, "server");
  (void)FirstQueryValue(input, "url");
  CheckCleanPath(input);
  CheckInt(first);
  CheckEscapes(input);
  CheckRedirect(first, second);
  // The first text ends at the line feed, so only decoding, as of "%0A", can put one into a
  // target; likewise "%2F%2Fa" arrives here as "//a".
  if (auto decoded = PathUnescape(first)) CheckRedirect(*decoded, "/set-server");
  return 0;
}
