#pragma once
// Slash-separated path texts, as URLs and the store's file names use them.

#include <string>
#include <string_view>

namespace msup::pathutil {

// The shortest equivalent slash-separated path: repeated slashes joined, "." segments dropped,
// ".." segments folded into the segment before them, no trailing slash. A leading ".." of a
// relative path stays; a rooted path never climbs above "/". "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace msup::pathutil
