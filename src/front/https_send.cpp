#include "front/https_send.h"

namespace msup::front {

template boost::asio::awaitable<boost::beast::error_code> SendResponse<TlsStream>(
    TlsStream& stream, Response& response, unsigned version, bool head, bool keep_alive);
template boost::asio::awaitable<void> Refuse<TlsStream>(TlsStream& stream,
                                                        boost::beast::http::status status);

}  // namespace msup::front
