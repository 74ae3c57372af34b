#pragma once
// The stand-in's plain HTTP answers (everything but the /api/live WebSocket).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "instance.h"

namespace msup::standin {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The path of the live-update WebSocket.
inline constexpr std::string_view kLivePath = "/api/live";

// Answers one request: GET and HEAD on the pages, the health check, /api/status.json and /big;
// any method on /api/echo; 405 for other methods, 404 for unknown paths. HEAD answers carry
// the GET answer's headers and Content-Length without a body. Keep-alive follows the request.
Response HandleRequest(const Request& request, const Instance& instance);

// The request target's path, percent-decoded; nothing when an escape is malformed.
std::optional<std::string> DecodedPath(std::string_view target);

// The JSON text pushed on /api/live: time, server name and id, and the connected drivers.
std::string LiveUpdate(const Instance& instance);

}  // namespace msup::standin
