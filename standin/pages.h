#pragma once
// The stand-in's HTML pages. Each is a complete document with the navigation bar (links and the
// account menu "user-account-dropdown"), inline style and script, and the server's name in a
// span carrying data-server-id.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "results.h"

namespace msup::standin {

// Who is serving the page.
struct PageInfo {
  std::string server_name;
  std::string server_id;
  uint16_t port = 0;
  EventState event;
};

std::string HomePage(const PageInfo& info);
std::string EventsPage(const PageInfo& info);
std::string ResultsPage(const PageInfo& info, const std::vector<ResultFile>& results);
std::string ResultPage(const PageInfo& info, const ResultFile& result);
// A long results-like table of about 50 KB.
std::string BigPage(const PageInfo& info);

// "Championship Practice in Progress", "No event running", ...
std::string EventDescription(const EventState& event);

// Escapes text for HTML text and quoted attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace msup::standin
