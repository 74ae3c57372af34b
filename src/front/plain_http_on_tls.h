#pragma once
// A browser that speaks plain HTTP to the front's TLS port (http:// typed for an https:// site)
// gets the usual answer for it, as web servers give it, instead of a connection closed without a
// word.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>

namespace msup::front {

// "HTTP/1.1 400 Bad Request" with the page that says "The plain HTTP request was sent to HTTPS
// port", closing the connection.
std::string PlainHttpOnTlsAnswer();

// Reads the request's head (what `buffer` holds already first; bounded by the stream's expiry
// and the head limit), then writes PlainHttpOnTlsAnswer and lingers briefly before the caller
// closes the connection.
boost::asio::awaitable<void> AnswerPlainHttpOnTls(boost::beast::tcp_stream& stream,
                                                  boost::beast::flat_buffer& buffer);

}  // namespace msup::front
