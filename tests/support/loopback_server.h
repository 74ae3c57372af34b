#pragma once
// A TCP server on 127.0.0.1, at a port the system chooses, on an event loop and thread of its
// own: a coroutine of the test's serves each connection it accepts, or, for a test that orders
// its connections itself, one script is given the listening socket. Destruction stops it at once,
// whatever its connections wait for. Stands in for instances and webhook receivers.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <thread>

namespace msup::testing {

class LoopbackServer {
 public:
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  using Script = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor&)>;
  // Marks the constructor that runs a script.
  struct Scripted {
    Script script;
  };

  // Runs `session` for every connection, each on its own, until the server is destroyed.
  explicit LoopbackServer(Session session);
  // Runs the script once; it accepts what it needs.
  explicit LoopbackServer(Scripted scripted);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short Port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Address() const;
  // Connections accepted so far (sessions only).
  int Connections() const { return connections_.load(); }
  // The server's loop, where its sessions run.
  boost::asio::io_context::executor_type executor() { return loop_.get_executor(); }

 private:
  boost::asio::awaitable<void> AcceptEach();

  // Declared before the loop: the coroutines that the loop destroys refer to them.
  Session session_;
  Script script_;
  std::atomic<int> connections_{0};
  boost::asio::io_context loop_{1};
  boost::asio::ip::tcp::acceptor acceptor_{loop_};
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace msup::testing
