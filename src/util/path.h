#pragma once
// Slash-separated path texts, as URLs and the store's file names use them, and file-system paths
// from UTF-8 text.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace msup::pathutil {

// The shortest equivalent slash-separated path: repeated slashes joined, "." segments dropped,
// ".." segments folded into the segment before them, no trailing slash. A leading ".." of a
// relative path stays; a rooted path never climbs above "/". "" becomes ".".
std::string CleanPath(std::string_view path);

// The shortest equivalent file-system path, as UTF-8 text in the platform's form: "/" and, on
// Windows, "\\" separate names; "." names dropped and ".." names folded as CleanPath does; no
// trailing separator. "" becomes ".".
std::string CleanFilePath(std::string_view path);

// The UTF-8 text of a file-system path ("." for an empty one is the caller's choice).
std::string Utf8FromPath(const std::filesystem::path& path);

// The file-system path named by UTF-8 text. A path made from a plain std::string takes the bytes
// in the C library's narrow encoding, which is not UTF-8 on every platform.
std::filesystem::path PathFromUtf8(std::string_view text);

// Text where a path is wanted. A std::filesystem::path made implicitly from it would read its
// bytes in the narrow encoding, so the functions that take paths (src/platform, src/fs) declare a
// deleted overload for it: text reaches them only through PathFromUtf8.
template <class T>
concept Text = std::same_as<std::remove_cvref_t<T>, std::string> ||
    std::same_as<std::remove_cvref_t<T>, std::string_view>;

}  // namespace msup::pathutil
