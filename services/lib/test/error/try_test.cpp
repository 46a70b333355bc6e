/*
 * Runs the same table of cases through a plain function and a coroutine, both built on the
 * early-return macros. The two helpers fail with different texts, so the text that comes out shows
 * which step ended the function.
 */
#include "error/try.hpp"

#include <expected>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kavro::error {
namespace {

std::expected<int, std::string> number(bool ok) {
  if (!ok) return std::unexpected(std::string("Qzv no number here"));
  return 20;
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("Qzv check refused"));
  return {};
}

// The number step comes before the check, so when both would fail the number's text is returned.
// With both succeeding, 20 + 20 + 1 gives 41, the same as the coroutine's 20 * 2 + 1.
std::expected<int, std::string> twice_plus_one(bool number_ok, bool check_ok) {
  KAVRO_TRY(const int n, number(number_ok));
  KAVRO_TRY_VOID(check(check_ok));
  KAVRO_TRY(auto again, number(number_ok));
  return n + again + 1;
}

boost::asio::awaitable<std::expected<int, std::string>> co_twice_plus_one(bool number_ok, bool check_ok) {
  KAVRO_CO_TRY(const int n, number(number_ok));
  KAVRO_CO_TRY_VOID(check(check_ok));
  co_return n * 2 + 1;
}

TEST(KavroTry, PassesTheFirstFailureUpAndTheValuesOtherwise) {
  struct Case {
    bool number_ok;
    bool check_ok;
    std::expected<int, std::string> want;
  };
  const Case cases[] = {
      {true, true, 41},
      {false, true, std::unexpected(std::string("Qzv no number here"))},
      {true, false, std::unexpected(std::string("Qzv check refused"))},
      {false, false, std::unexpected(std::string("Qzv no number here"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number_ok << c.check_ok);
    EXPECT_EQ(twice_plus_one(c.number_ok, c.check_ok), c.want);
    boost::asio::io_context io;
    // The coroutine only makes progress inside io.run(), so get() has to come after it or it would
    // block this thread for good.
    auto done = boost::asio::co_spawn(io, co_twice_plus_one(c.number_ok, c.check_ok), boost::asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), c.want);
  }
}

}  // namespace
}  // namespace kavro::error
