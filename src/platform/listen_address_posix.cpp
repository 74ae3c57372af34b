#include "platform/listen_address.h"

namespace msup::platform {

Result<> SetListenerAddressRule(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) return Error::FromCode(ec, "setsockopt");
  return Ok();
}

}  // namespace msup::platform
