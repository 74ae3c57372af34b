#include "util/run_loop.h"

#include <boost/asio/io_context.hpp>

#include "util/error.h"
#include "util/log.h"

namespace msup {

void RunLoop(boost::asio::io_context& loop, std::string_view failure) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      log::Error(failure, {{"error", CurrentExceptionText()}});
    }
  }
}

}  // namespace msup
