/*
 * Builds one cleaned path from a list of parts, first joining the non-empty ones and then
 * normalising the result.
 */
#include "store/paths.h"

#include "util/path.h"

namespace msup::store {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // Testing the text so far, not the part's position, avoids a leading slash after skipped
    // parts: {"", "a", "", "b"} gives "a/b".
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // With no parts, or only empty ones, the result is an empty string and the cleaning step is not
  // reached.
  if (joined.empty()) return "";
  return pathutil::CleanFilePath(joined);
}

}  // namespace msup::store
