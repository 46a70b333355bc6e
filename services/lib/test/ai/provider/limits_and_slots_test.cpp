#include <thread>

#include <gtest/gtest.h>

#include "ai/provider/request_slot.hpp"
#include "json_text.hpp"
#include "limit_settings/ai_runtime_limits.hpp"

namespace kavro::ai::provider {
namespace {

using limit_settings::AiRuntimeLimits;

AiRuntimeLimits limits_of(std::string_view text) {
  return limit_settings::ai_runtime_limits_from_json(kavro::test::json_value(text));
}

TEST(AiRuntimeLimits, ClampsEveryMember) {
  const AiRuntimeLimits defaults{3600, 3600, 200000, 1000000, 32};
  struct Case {
    std::string json;
    AiRuntimeLimits want;
  };
  const std::vector<Case> cases{
      {"[]", defaults},
      {"null", defaults},
      {"{}", defaults},
      {R"({"provider_http_timeout_secs":30})", {30, 3600, 200000, 1000000, 32}},
      {R"({"provider_http_timeout_secs":29,"agent_reply_http_timeout_secs":3601})", {30, 3600, 200000, 1000000, 32}},
      {R"({"provider_http_timeout_secs":45.0,"agent_reply_http_timeout_secs":10})", {3600, 30, 200000, 1000000, 32}},
      {R"({"enrich_embed_input_chars":5000000,"enrich_summary_input_chars":999})", {3600, 3600, 200000, 1000, 32}},
      {R"({"enrich_concurrency":0})", {3600, 3600, 200000, 1000000, 1}},
      {R"({"enrich_concurrency":33})", {3600, 3600, 200000, 1000000, 32}},
      {R"({"enrich_concurrency":-4})", {3600, 3600, 200000, 1000000, 1}},
      {R"({"enrich_concurrency":"5"})", defaults},
      {R"({"enrich_concurrency":99999999999999999999999})", defaults},
      {R"({"enrich_embed_input_chars":1500,"enrich_concurrency":7})", {3600, 3600, 1500, 1000000, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(limits_of(c.json), c.want) << c.json;
}

TEST(AiRequestSlots, TheCeilingRefusesAndTheCounterReturnsToZero) {
  const std::string busy = "Too many AI requests are already in progress. Retry shortly.";
  ASSERT_EQ(ai_requests_in_flight(), 0u);
  {
    std::vector<AiRequestSlot> held;
    for (int i = 0; i < 32; ++i) {
      auto slot = acquire_ai_request_slot(32, busy);
      ASSERT_TRUE(slot.has_value()) << i;
      held.push_back(std::move(*slot));
    }
    auto refused = acquire_ai_request_slot(32, busy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (AiError{busy, AiErrorKind::Busy}));
    EXPECT_EQ(ai_requests_in_flight(), 32u);
    held.pop_back();
    auto again = acquire_ai_request_slot(32, busy);
    EXPECT_TRUE(again.has_value());
    AiRequestSlot moved = std::move(*again);  // the moved-from guard gives nothing back
    EXPECT_EQ(ai_requests_in_flight(), 32u);
  }
  EXPECT_EQ(ai_requests_in_flight(), 0u);
  EXPECT_FALSE(acquire_ai_request_slot(0, "no").has_value());
  EXPECT_EQ(ai_requests_in_flight(), 0u);

  // Many threads racing for few slots never leave the counter off.
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto s = acquire_ai_request_slot(3, busy);
        if (s) {
          EXPECT_LE(ai_requests_in_flight(), 8u);
          ++granted;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(ai_requests_in_flight(), 0u);
}

}  // namespace
}  // namespace kavro::ai::provider
