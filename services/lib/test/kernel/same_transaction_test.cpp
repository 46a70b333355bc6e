// The kernel's events, and the functions they call, where the rows they read
// were written earlier in the same transaction (by the statement that fires
// the event, or one before it): this engine answers such a row without its
// id, through an index or a lookup by record id alike. The database holds
// every index the root registry defines as well, as a root does.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/kernel_schema.hpp"
#include "kernel_test_fixture.hpp"
#include "password_hash.hpp"
#include "repo_notes.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;
using ::testing::HasSubstr;

// Every DEFINE INDEX statement of the registry's texts, as a root's
// database has them over the kernel's.
std::vector<std::string> registry_indexes() {
  std::vector<std::string> out;
  for (const auto text : kernel::KERNEL_REGISTRY_TEXTS) {
    for (auto at = text.find("DEFINE INDEX"); at != std::string_view::npos; at = text.find("DEFINE INDEX", at + 1)) {
      const auto end = text.find(';', at);
      out.emplace_back(text.substr(at, end - at + 1));
    }
  }
  return out;
}

class SameTransactionTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    const auto indexes = registry_indexes();
    ASSERT_THAT(indexes, ::testing::Contains(HasSubstr("user_is_admin_idx"))) << "the index the fault was found with";
    // A kernel file among the texts defines its index plainly, once.
    for (const auto& statement : indexes) {
      const auto error = first_error(SqlAnswer{200, root_raw(statement)});
      ASSERT_TRUE(error.empty() || error.find("already exists") != std::string::npos) << statement << ": " << error;
    }
  }
  // An account as the administrators' tools write it, for a statement of the test.
  static std::string account(std::string_view key, bool admin) {
    return fmt::format(
        "CREATE user:{0} SET email = '{0}@example.com', name = '{0}', is_admin = {1}, password_hash = {2}", key,
        admin ? "true" : "false", quick_password_hash_sql(std::string(key) + "-password"));
  }
  // Every failed statement's text, so a transaction's cause shows beside
  // the statements it took with it.
  static std::string errors(const njson& answer) {
    std::string out;
    for (const auto& statement : answer) {
      if (statement.value("status", "") != "OK") out += statement.value("result", std::string("?")) + "\n";
    }
    return out;
  }
  njson views() { return root_value("RETURN array::sort(SELECT VALUE [record::id(id), owner] FROM view);"); }
};

TEST_F(SameTransactionTest, EventsSeeTheRowsTheirOwnTransactionWrote) {
  // The first administrator: the event's read of administrators answers the
  // row being written, through the index on is_admin.
  root(account("first", true) + " RETURN NONE;");
  EXPECT_EQ(views(), njson::parse(R"([["files", "user:first"], ["links", "user:first"]])"));

  // Two administrators in one transaction, in a module that has neither
  // view: the second's event finds the views the first one's made.
  root("DELETE view;");
  const auto two = root_raw("BEGIN; " + account("second", true) + " RETURN NONE; " + account("third", true) +
                            " RETURN NONE; COMMIT;");
  EXPECT_EQ(errors(two), "");
  EXPECT_EQ(views(), njson::parse(R"([["files", "user:first"], ["links", "user:first"]])"));
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM user WHERE id IN [user:second, user:third]);"), 2);

  // A home an account of the same transaction lives in is not moved away.
  const auto moved = root_raw("BEGIN; " + account("dweller", false) +
                              ", home_key = 'dweller' RETURN NONE; RETURN fn::user_home_relocate('dweller', "
                              "'dweller-moved'); COMMIT;");
  EXPECT_THAT(errors(moved), HasSubstr("cannot relocate a living home"));
  EXPECT_FALSE(file_exists(*this, "users/dweller-moved/README.md"));

  // A bot whose account the same transaction made is refused as any bot
  // whose account exists.
  const auto taken = as(admin(),
                        "BEGIN; CREATE user:⟨bot-made⟩ SET email = 'made@agents.invalid', kind = 'agent', "
                        "home_key = 'bot-made'; CREATE bot SET name = 'Made', key = 'made'; COMMIT;");
  EXPECT_THAT(errors(taken.body), HasSubstr("the bot account is not an agent account of its own"));
}

}  // namespace
}  // namespace kavro::test
