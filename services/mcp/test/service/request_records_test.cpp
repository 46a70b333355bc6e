// The instance configuration request and the member sets of the OAuth
// request records.

#include <gtest/gtest.h>

#include "app_api/instance_mutation.hpp"
#include "auth_server/authorization_fields.hpp"

namespace kavro::auth_server {
namespace {

using namespace app_api::instance_action;

// Refusals are compared with their whole text, so a change in the wording, in the order of the
// listed names or in the reported column fails here.
TEST(InstanceMutation, ReadsEachActionAndRefusesWhatItMust) {
  struct Case {
    const char* name;
    const char* body;
    std::string want_error;  // empty: accepted
    // Position of the accepted action in the variant, in the order the unknown-variant text lists
    // them: SaveBackupS3 is 0, SaveBackupS3Keys 1, RemoveBackupToken 6. Refused cases leave it at
    // 0 and it is not looked at.
    std::size_t want_index = 0;
  };
  // Columns count from 1 and point at the first character of the offending token; a missing field
  // is reported at the closing brace. In "tag twice" the text up to and including the comma takes
  // 25 characters, so the second key starts at column 26.
  const Case cases[] = {
      {"token only", R"({"action":"RemoveBackupToken"})", "", 6},
      {"data-less action ignores members", R"({"action":"RemoveBackupToken","bucket":"b"})", "", 6},
      {"save without prefix", R"({"action":"SaveBackupS3","bucket":"b","region":"r","auth":"keys"})", "", 0},
      {"keys", R"({"secret_key":"s","action":"SaveBackupS3Keys","access_key":"a"})", "", 1},
      {"missing secret key", "{\"action\":\"SaveBackupS3Keys\",\"access_key\":\"a\"}",
       "missing field `secret_key` at line 1 column 46"},
      {"unknown member", R"({"action":"SaveBackupS3","bucket":"b","region":"r","auth":"a","endpoint":"e"})",
       "unknown field `endpoint`, expected one of `bucket`, `region`, `prefix`, `auth` at line 1 column 63"},
      {"lower-case tag", R"({"action":"saveBackupS3"})",
       "unknown variant `saveBackupS3`, expected one of `SaveBackupS3`, `SaveBackupS3Keys`, `RemoveBackupS3Keys`, "
       "`RemoveBackupS3`, `TestBackupS3`, `RemoveBackupDestination`, `RemoveBackupToken` at line 1 column 11"},
      {"no tag", R"({"bucket":"b"})", "missing field `action` at line 1 column 14"},
      {"tag twice", R"({"action":"TestBackupS3","action":"TestBackupS3"})",
       "duplicate field `action` at line 1 column 26"},
      {"member twice", R"({"action":"SaveBackupS3Keys","access_key":"a","access_key":"b","secret_key":"c"})",
       "duplicate field `access_key` at line 1 column 47"},
      {"secret as a number is not quoted", R"({"action":"SaveBackupS3Keys","access_key":"a","secret_key":12345})",
       "invalid type: integer, expected a string at line 1 column 60"},
      {"trailing text", R"({"action":"TestBackupS3"} x)", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = app_api::read_instance_mutation(c.body);
    if (c.want_error.empty()) {
      // Must be fatal: the next line dereferences got, which is undefined when it holds an error.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->index(), c.want_index);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
  // The table compares only the variant's index, so the left-out prefix is checked here: it must
  // stay an empty optional.
  auto save = app_api::read_instance_mutation(R"({"action":"SaveBackupS3","bucket":"b","region":"r","auth":"keys"})");
  EXPECT_FALSE(std::get<SaveBackupS3>(*save).prefix.has_value());
}

TEST(AuthorizationFields, NamesAreMatchedExactlyAndOthersSkipped) {
  // The result is the name's position in the set, so reordering a set changes these numbers even
  // when its names stay the same.
  EXPECT_EQ(field_index(kTokenFormFields, "scope"), 8u);
  EXPECT_FALSE(field_index(kTokenFormFields, "extra").has_value());
  EXPECT_FALSE(field_index(kRevokeFormFields, "Client_id").has_value());
  EXPECT_EQ(field_index(kRevokeFormFields, "client_id"), 2u);
  EXPECT_EQ(field_index(kAuthorizeLoginFormFields, "confirm_password"), 14u);
  EXPECT_EQ(field_index(kAuthorizeLoginFormFields, "reset_password"), 12u);
  // The query and the login form have separate sets: the password members are found only in the
  // form, prompt only in the query, and each set counts from 0.
  EXPECT_FALSE(field_index(kAuthorizeQueryFields, "confirm_password").has_value());
  EXPECT_FALSE(field_index(kAuthorizeQueryFields, "reset_password").has_value());
  EXPECT_EQ(field_index(kAuthorizeQueryFields, "prompt"), 0u);
  EXPECT_FALSE(field_index(kAuthorizeLoginFormFields, "prompt").has_value());
  EXPECT_EQ(field_index(kAuthorizeLoginFormFields, "bound_app"), 0u);
  EXPECT_EQ(field_index(kAuthorizeLoginFormFields, "email"), 10u);
}

}  // namespace
}  // namespace kavro::auth_server
