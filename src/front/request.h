#pragma once
// One browser request as the front's handlers see it.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>

#include "front/response_writer.h"
#include "sessions/cookie_store.h"

namespace msup::front {

struct Request {
  // The header as the browser sent it, the target in origin form ("/path?query"); the body
  // string stays empty: the body is `body`.
  boost::beast::http::request<boost::beast::http::string_body> message;
  BodyBuffer body;  // read whole, in a temporary file when large
  // "ip:port" as the connection gave it, or a bare address taken from a forwarding header.
  std::string remote_addr;
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query, as sent
  sessions::Registry sessions;
};

// Splits the target of `message` into path and query. The path is decoded when it can be,
// else kept as sent. A target in absolute form ("http://host/p?q") becomes "/p?q" and its host
// the Host header. A body string in `message` moves into `body` when `body` is empty.
Request MakeRequest(boost::beast::http::request<boost::beast::http::string_body> message,
                    std::string remote_addr, BodyBuffer body = BodyBuffer());

// A request handler; it answers through the writer and returns when the answer is complete.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace msup::front
