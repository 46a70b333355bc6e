// The database front's refusal of a person it holds away after a request of
// hers ended it, as each caller meets it: found in the error the database
// layer makes of the front's answers (a sign-in's 401, a query's 401, a
// refresh sign-in inside a grant's failure), whatever wraps it on the way,
// and only there (the same words a member's own THROW makes are not the
// front's); named, with until when, in the refusal of a tool call's
// admission, of a module binding, and in the category of its audit row. The
// front's own words are pinned in tools/surreal/test/bounds/calls_in_flight.test.mjs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/account_hold.hpp"
#include "db/response_decoder.hpp"
#include "module/module_substrate_error.hpp"
#include "oauth/module_binding.hpp"
#include "session/tool_call_admission.hpp"

namespace kavro::db {
namespace {

namespace s = module::substrate;

constexpr std::string_view kHeldWords =
    "this account may not use the database until 2026-12-30T12:00:00.000Z, because a request it sent ended the "
    "database front when it ran. The front keeps such an account away for a while (longer each time) so that no "
    "request can end it again and again; an operator can let it in sooner with `surreal release`.";

std::string held_front_answer() {
  return nlohmann::json{{"code", 401},
                        {"details", "Authentication failed"},
                        {"information", "There was a problem with authentication: " + std::string(kHeldWords)},
                        {"description",
                         "Your authentication details are invalid. Reauthenticate using valid "
                         "authentication parameters."}}
      .dump();
}

std::string held_over_sql() {
  auto decoded = decode_sql_statements(401, held_front_answer(), 0);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? std::string() : decoded.error().text();
}

TEST(AccountHold, TheFrontsRefusalIsFoundWhereverItWasWrappedAndNowhereElse) {
  const std::string signin = "SurrealDB record signin HTTP 401 Unauthorized: " + held_front_answer();
  const std::string refresh = "SurrealDB refresh signin HTTP 401 Unauthorized: " + held_front_answer();
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a password sign-in", signin, std::string(kHeldWords)},
      {"a query with a token", held_over_sql(), std::string(kHeldWords)},
      {"a refresh sign-in in a grant's failure", s::TargetSessionGrantFailed{refresh}.text, std::string(kHeldWords)},
      {"logged", "module session attestation failed: " + refresh, std::string(kHeldWords)},
      {"a member's THROW of the same words",
       R"({"status":"ERR","result":"An error occurred: )" + std::string(kHeldWords) + R"("})", std::nullopt},
      {"another refusal", "SurrealDB record signin HTTP 401 Unauthorized: There was a problem with authentication",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(account_hold_refusal(c.text), c.refusal) << c.name << ": " << c.text;
}

TEST(AccountHold, AnAdmissionAndABindingRefusedForAHeldPersonSaySoAndUntilWhen) {
  const module::ModuleSubstrateError held =
      s::TargetSessionGrantFailed{"SurrealDB refresh signin HTTP 401 Unauthorized: " + held_front_answer()};
  EXPECT_EQ(session::admission_refusal(held), "module admission failed for this request: " + std::string(kHeldWords));
  EXPECT_EQ(session::admission_refusal(held_over_sql()),
            "module admission failed for this request: " + std::string(kHeldWords));

  const auto refused = oauth::module_binding_failure_response(held, "user:someone");
  // Her credential stands: she is refused for a while, not sent to sign in,
  // with a code of its own that a page tells from an outage by, and words
  // for her, without the operator's command.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            (nlohmann::json{{"error", "account_held"},
                            {"error_description",
                             "This account may not use the database until 2026-12-30 12:00 UTC, because a request "
                             "it sent ended the database front when it ran. Ask an administrator to let it in "
                             "sooner."},
                            {"held_until", "2026-12-30T12:00:00.000Z"},
                            {"held_because", "a request it sent ended the database front when it ran"}}));
  EXPECT_EQ(oauth::account_hold_in(refused),
            (AccountHold{"2026-12-30T12:00:00.000Z", "a request it sent ended the database front when it ran"}));
  // Any other refusal carries no hold, even with the same words.
  auto other = refused;
  other.status = 401;
  EXPECT_EQ(oauth::account_hold_in(other), std::nullopt);
  EXPECT_EQ(oauth::account_hold_in(oauth::module_binding_failure_response(s::UnknownMember{}, "user:someone")),
            std::nullopt);
}

// Until when and why, read out of the front's refusal wherever it stands;
// the operator's part of it is no part of either.
TEST(AccountHold, UntilWhenAndWhyAreReadOutOfTheFrontsWords) {
  const std::string head = "There was a problem with authentication: this account may not use the database until ";
  const struct {
    std::string name;
    std::string text;
    std::optional<AccountHold> hold;
  } cases[] = {
      {"the front's words, in a JSON answer", held_front_answer(),
       AccountHold{"2026-12-30T12:00:00.000Z", "a request it sent ended the database front when it ran"}},
      {"why without a sentence after it", head + "2026-12-30T12:00:00.000Z, because it said so.",
       AccountHold{"2026-12-30T12:00:00.000Z", "it said so"}},
      {"a time alone", head + "2026-12-30T12:00:00.000Z", AccountHold{"2026-12-30T12:00:00.000Z", ""}},
      {"no time", head + ", because it said so.", std::nullopt},
      {"not the front's", "this account may not use the database until 2026-12-30T12:00:00.000Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(account_hold_of(c.text), c.hold) << c.name << ": " << c.text;
  EXPECT_EQ(account_hold_words(AccountHold{"2026-12-30T12:00:00.000Z", ""}),
            "This account may not use the database until 2026-12-30 12:00 UTC. Ask an administrator to let it in "
            "sooner.");
}

}  // namespace
}  // namespace kavro::db
