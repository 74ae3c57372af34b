#pragma once
// A real HTTP/1.1 server on loopback (a LoopbackServer), answering every request through a
// handler. Stands in for an instance's HTTP
// server in tests.

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace msup::testing {

namespace http = boost::beast::http;

class FakeInstance {
 public:
  using Handler =
      std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

  // Calls `handler` for every request, on the fake's own thread. The answer's keep-alive flag
  // and Content-Length are set from the request and the body.
  explicit FakeInstance(Handler handler);
  // Answers every request with the same status, Content-Type and body.
  FakeInstance(http::status status, std::string content_type, std::string body);
  // Stops serving; open connections are dropped.
  ~FakeInstance();
  FakeInstance(const FakeInstance&) = delete;
  FakeInstance& operator=(const FakeInstance&) = delete;

  // "127.0.0.1:PORT"
  std::string Address() const;
  unsigned short Port() const;
  // Requests answered so far (counted when read).
  int RequestCount() const { return requests_.load(); }

  // From now on every request is answered only after `delay` (a long one: never, as a hung
  // instance does), without holding up the requests on other connections.
  void SetDelay(std::chrono::steady_clock::duration delay);
  // When each request was read and when its answer was ready to be written, in the order read.
  struct Window {
    std::chrono::steady_clock::time_point read;
    std::chrono::steady_clock::time_point answered;
  };
  std::vector<Window> Windows() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> requests_{0};
  // Last: stopped first, while what its connections use still exists.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace msup::testing
