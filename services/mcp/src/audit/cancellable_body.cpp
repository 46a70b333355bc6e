#include "audit/cancellable_body.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kavro::audit {

boost::asio::awaitable<ToolResult> until_cancelled(boost::asio::awaitable<ToolResult> work,
                                                   std::optional<async::StopSignal> cancelled) {
  if (!cancelled) co_return co_await std::move(work);
  if (cancelled->fired()) co_return std::unexpected(std::string(kToolCallCancelled));
  using namespace boost::asio::experimental::awaitable_operators;
  // The loser is cancelled: the body stops at the wait it is in.
  auto raced = co_await (std::move(work) || cancelled->wait());
  if (auto* done = std::get_if<0>(&raced)) co_return std::move(*done);
  co_return std::unexpected(std::string(kToolCallCancelled));
}

}  // namespace kavro::audit
