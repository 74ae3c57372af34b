#pragma once
// The one way an event loop is run on a thread of its own: an exception that escapes a handler
// is logged and the loop goes on, so that no single task ends the thread, or the process.

#include <string_view>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace msup {

// Runs `loop` on the calling thread until it is stopped or runs out of work. An exception that
// escapes one of its handlers is logged as `failure`, with its text in the field "error", and the
// loop runs on.
void RunLoop(boost::asio::io_context& loop, std::string_view failure);

}  // namespace msup
