#pragma once
// What the handling of one request yields, as a value: an answer to send, a protocol switch
// to tunnel, or nothing at all (the connection then closes without an answer).

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "client/idle_pool.h"
#include "front/body_buffer.h"

namespace msup::front {

// An answer. The connection step fills in the framing (length or chunks, Connection) and
// compresses the body when the request allows it.
struct Response {
  int status = 200;
  boost::beast::http::fields header;
  BodyBuffer body;
};

// The instance accepted a protocol switch: "HTTP/1.1 101 Switching Protocols", `header` as it
// is, then bytes copied both ways between the browser and `instance` (whose buffer may already
// hold bytes of the new protocol).
struct Upgrade {
  boost::beast::http::fields header;
  std::unique_ptr<client::Connection> instance;
};

// Nothing can be answered: the connection to the browser is closed.
struct CloseWithoutAnswer {};

using Reply = std::variant<Response, Upgrade, CloseWithoutAnswer>;

// "content-type" -> "Content-Type". A name holding a blank or a byte outside the HTTP token
// characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Rewrites every header name of `header` in canonical form, keeping the order of the fields.
void CanonicalizeHeaderNames(boost::beast::http::fields& header);

}  // namespace msup::front
