#pragma once
// The answers sent over a browser's TLS connection (send.h), compiled once in https_send.cpp
// instead of with the rest of the HTTPS serving, which keeps each of the two files quick to
// build.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "front/send.h"

namespace msup::front {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

extern template boost::asio::awaitable<boost::beast::error_code> SendResponse<TlsStream>(
    TlsStream& stream, Response& response, unsigned version, bool head, bool keep_alive);
extern template boost::asio::awaitable<void> Refuse<TlsStream>(TlsStream& stream,
                                                               boost::beast::http::status status);

}  // namespace msup::front
