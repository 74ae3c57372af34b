#pragma once
// Small text helpers shared by the header, cookie and record readers. ASCII only: no locale is
// consulted.

#include <cstddef>
#include <string_view>

namespace msup::textutil {

// `text` without its leading and trailing blanks (spaces and horizontal tabs; other white
// space stays).
std::string_view Trim(std::string_view text);

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Calls `each(item)` for every item of the comma-separated `list`, in order, each item trimmed
// as by Trim and empty ones left out. The items are views into `list`.
template <class Each>
void ForEachListItem(std::string_view list, Each&& each) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) each(item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

}  // namespace msup::textutil
