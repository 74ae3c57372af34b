#pragma once

#include <string>
#include <string_view>

namespace msup::html {

// Escapes & ' < > " so that `text` reads as itself in HTML text and in quoted attribute values.
std::string Escape(std::string_view text);

}  // namespace msup::html
