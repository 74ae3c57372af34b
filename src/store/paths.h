#pragma once
// Path joining as the store forms its file paths: the parts are joined with "/" (empty parts
// left out) and the result is cleaned as a file-system path (pathutil::CleanFilePath: on Windows
// "\\" separates names too, and the result is in that form).

#include <initializer_list>
#include <string>
#include <string_view>

namespace msup::store {

std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace msup::store
