#pragma once
// One browser request as the front's handlers see it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "front/body_buffer.h"
#include "sessions/cookie_store.h"

namespace msup::front {

struct Request {
  // The header as the browser sent it, the target in origin form ("/path?query"); the body
  // string stays empty: the body is `body`.
  boost::beast::http::request<boost::beast::http::string_body> message;
  BodyBuffer body;  // read whole, in a temporary file when large
  // "ip:port" as the connection gave it, or a bare address taken from a forwarding header.
  std::string remote_addr;
  std::string path;       // the target's path, percent-decoded (as sent when it cannot be)
  std::string raw_query;  // the target's query, as sent
  // True when the whole target (path, query and all) percent-decodes.
  bool target_decodes = true;
  sessions::Registry sessions;
};

// Splits the target of `message` into path and query; the target is decoded once. A target in
// absolute form ("http://host/p?q") becomes "/p?q" and its host the Host header. A body string
// in `message` moves into `body` when `body` is empty.
Request MakeRequest(boost::beast::http::request<boost::beast::http::string_body> message,
                    std::string remote_addr, BodyBuffer body = BodyBuffer());

// Replaces the request's remote address with a valid IPv4/IPv6 address from True-Client-IP,
// else X-Real-IP, else the part of X-Forwarded-For before its first comma.
void UseForwardedClientAddress(Request& req);

}  // namespace msup::front
