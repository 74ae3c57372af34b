#pragma once
// Runs one coroutine to its end on an io_context and returns its result (tests only).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace msup::testing {

// Runs `task` on `ioc` until it ends, leaving whatever else is pending there (watched idle
// connections, polls that outlive their caller) for a later run.
template <class T>
T RunOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  if (ioc.stopped()) ioc.restart();
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  while (!done && ioc.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <class T>
T RunBlocking(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace msup::testing
