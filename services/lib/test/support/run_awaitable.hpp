#pragma once
// Runs coroutines to completion in tests.

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::test {

namespace detail {

// Runs `op` on a context of its own until it ends. Every result type goes
// through this one spawn: co_spawn's machinery is some seventy functions per
// type spawned, and a copy per result type was a good part of what a test
// program compiled.
inline void run_to_end(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), boost::asio::detached);
  io.run();
}

}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // The coroutine holds `op` and the place of the result as parameters, so
  // nothing it uses lives in a temporary.
  detail::run_to_end([](boost::asio::awaitable<T> inner, std::optional<T>& result) -> boost::asio::awaitable<void> {
    result.emplace(co_await std::move(inner));
  }(std::move(op), out));
  return std::move(*out);
}

}  // namespace kavro::test
