// Cortex cards read into context under the File context size of Settings →
// Bots: strict mode refuses what does not fit whole, lenient mode shortens or
// leaves it out.

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/audited_call.hpp"
#include "audit_call_world.hpp"
#include "briefing/reply_cortex_card.hpp"
#include "run_awaitable.hpp"

namespace kavro::briefing {
namespace {

using test::admission_world;

// The card as `context`'s caller reads it in the root module.
audit::ToolResult read_card(const tool_kit::ServiceContext& context, std::string path, bool strict) {
  // The closure takes ownership of the path, and the session `s` arrives only when
  // run_audited_call invokes the body, so the card is read inside an audited call.
  audit::ToolBody body = [path = std::move(path), strict](request::RequestSession& s) {
    return audit::tool_result_of(read_reply_cortex_card(s, path, strict));
  };
  audit::AuditedCall call{"read_card_probe", nlohmann::json::object(), "root"};
  return test::run(audit::run_audited_call(context, std::move(call), std::move(body)));
}

TEST(ReplyCortexCard, BoundedByTheFileContextSize) {
  const auto& w = admission_world();
  const auto admin = test::root_admin_context("r_admin");
  // Every expectation below derives from this 1000: strict reads stop at 4000 bytes, four per
  // character, and text is then held to 1000 characters.
  test::value_in(w.registry, "UPSERT bot_settings:current SET repo_context_chars = 1000;");
  std::string e_acute;
  // Two bytes per character gives 2000 bytes but exactly 1000 characters, so this card passes only
  // if the limit counts characters, not bytes.
  for (int i = 0; i < 1000; ++i) e_acute += "\u00E9";
  test::put_on_disk(w.registry, "cards/bytes4001.md", std::string(4001, 'a'));
  // 1001 bytes is well under the 4000-byte cap, so the strict refusal here comes from the
  // character count.
  test::put_on_disk(w.registry, "cards/chars1001.md", std::string(1001, 'a'));
  test::put_on_disk(w.registry, "cards/chars1000.md", e_acute);
  test::put_on_disk(w.registry, "cards/chars1500.md", std::string(1500, 'b'));
  test::put_on_disk(w.registry, "cards/bytes32001.md", std::string(32001, 'c'));
  // 0xE9 opens a three-byte UTF-8 sequence, and the file ends before its continuation bytes.
  test::put_on_disk(w.registry, "cards/latin1.md", "caf\xE9");

  struct Case {
    std::string path;
    bool strict;
    std::string text;   // the card
    std::string error;  // or the failure
  };
  // The marker is added after the 1000 kept characters, so a shortened card is longer than the
  // limit itself.
  const std::string truncated = std::string(1000, 'b') + "\n\n[\u2026 context truncated \u2026]";
  // Missing cards succeed with empty text even in strict mode. Lenient mode shortens 4001 bytes
  // but yields nothing at 32001.
  const Case cases[] = {
      {"cards/bytes4001.md", true, "",
       "Could not read complete reply Cortex card: upload exceeded maximum size of 4000 bytes"},
      {"cards/chars1001.md", true, "",
       "The reply Cortex card exceeds File context size in Settings → Bots; no context was discarded."},
      {"cards/chars1000.md", true, e_acute, ""},
      {"cards/latin1.md", true, "", "Reply Cortex card is not UTF-8 text."},
      {"cards/missing.md", true, "", ""},
      {"nowhere/missing.md", true, "", ""},
      {"cards/chars1500.md", false, truncated, ""},
      {"cards/bytes32001.md", false, "", ""},
      {"cards/latin1.md", false, "", ""},
      {"cards/bytes4001.md", false, std::string(1000, 'a') + "\n\n[\u2026 context truncated \u2026]", ""},
      {"/etc/hostname", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} strict={}", c.path, c.strict));
    auto card = read_card(admin, c.path, c.strict);
    // An empty `error` means the read must succeed, so a row with both strings empty expects an
    // empty card, not a failure.
    if (c.error.empty()) {
      ASSERT_TRUE(card) << card.error();
      EXPECT_EQ(*card, c.text);
    } else {
      ASSERT_FALSE(card);
      EXPECT_EQ(card.error().text, c.error);
    }
  }
  // Only the prefix is compared; the lenient read of this same path in the table gives an empty
  // card.
  auto outside = read_card(admin, "/etc/hostname", true);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().text, ::testing::StartsWith("Could not read complete reply Cortex card: "));
  test::value_in(w.registry, "DELETE bot_settings:current;");
}

}  // namespace
}  // namespace kavro::briefing
