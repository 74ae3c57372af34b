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
  boost::beast::http::request<boost::beast::http::string_body> message;  // body read whole
  // "ip:port" as the connection gave it, or a bare address taken from a forwarding header.
  std::string remote_addr;
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query, as sent
  sessions::Registry sessions;
};

// Splits the target of `message` into path and query. The path is decoded when it can be,
// else kept as sent.
Request MakeRequest(boost::beast::http::request<boost::beast::http::string_body> message,
                    std::string remote_addr);

// A request handler; it answers through the writer and returns when the answer is complete.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace msup::front
