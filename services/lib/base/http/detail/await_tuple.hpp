#pragma once
// The completion token of the HTTP and websocket reads and writes: the
// operation's error code comes back with its results, so expected I/O errors
// (a closed peer, a timeout) are values rather than exceptions.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::http::detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kavro::http::detail
