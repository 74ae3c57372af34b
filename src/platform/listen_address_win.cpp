// SO_EXCLUSIVEADDRUSE: no other socket may bind the listener's address while it is open, whatever
// options that socket sets. (SO_REUSEADDR would let a second supervisor bind the same port and
// share the traffic without an error.)

#include <winsock2.h>

#include "platform/listen_address.h"
#include "platform/win_util.h"

namespace msup::platform {

Result<> SetListenerAddressRule(boost::asio::ip::tcp::acceptor& acceptor) {
  BOOL one = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&one), sizeof(one)) != 0) {
    return win::FromWinError(::WSAGetLastError(), "setsockopt");
  }
  return Ok();
}

}  // namespace msup::platform
