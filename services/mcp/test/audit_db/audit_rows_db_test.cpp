// Audit rows against the database front with the kernel schema: one row per
// call, opened and completed once through the system connection, which no
// record user can imitate, and which only administrators may read.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "db_client_fixture.hpp"
#include "kernel_test_fixture.hpp"
#include "run_awaitable.hpp"

namespace kavro::audit {
namespace {

using njson = nlohmann::json;

// The base fixture supplies the database and its users. The config and the session both point at
// that database, so a row written through the audit calls can be read back with plain statements
// run as root.
class AuditRowsDb : public test::KernelTest {
 protected:
  // The base SetUp has to run first, because the config and the session are filled from what db()
  // gives afterwards.
  void SetUp() override {
    KernelTest::SetUp();
    config_ = test::test_env_config(db(), module_root().string());
    session_.ns = db().ns;
    session_.database = db().db;
  }

  // Runs the coroutine to its end before returning, so a statement that follows sees the row. The
  // value is the new row's id, or the text of the failure.
  std::expected<std::string, std::string> open(AuditCaller caller, std::string tool, njson inputs) {
    return test::run(open_audit_row(config_, session_, std::move(caller), std::move(tool), std::move(inputs)));
  }
  // An absent error completes the row with outcome "ok"; a given one makes it "error" and is
  // stored as a class and a message.
  std::expected<void, std::string> complete(std::string id, njson outputs, std::optional<std::string> error) {
    return test::run(complete_audit_row(config_, session_, std::move(id), std::move(outputs), std::move(error)));
  }
  // ONLY makes the answer one object instead of an array of one. The id is pasted into the
  // statement as it stands, so it must be spelled the way the database writes record ids.
  njson row(const std::string& id) {
    return root_value("SELECT tool, user, caller_module, outcome, inputs, outputs, error, at FROM ONLY " + id + ";");
  }

  config::EnvConfig config_;
  request::RequestSession session_;
};

TEST_F(AuditRowsDb, OpensAndCompletesOneRowOnce) {
  (void)person();
  // The two secrets are caught in different ways: the password by the name of its member, the
  // bearer token by its form inside ordinary text. The path holds neither and has to come through
  // unchanged.
  const auto id =
      open({.actor = "user:person", .caller_module = "beta", .origin = "bot:scribe"}, "count_file",
           njson{{"path", "notes/a.md"}, {"password", "hunter2"}, {"note", "Bearer abcdefghijklmnopqrstu"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("mcp_audit:")) << *id;
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM mcp_audit);"), 1);

  auto opened = row(*id);
  EXPECT_EQ(opened["tool"], "count_file");
  EXPECT_EQ(opened["user"], "user:person");
  EXPECT_EQ(opened["caller_module"], "beta");
  EXPECT_EQ(opened["outcome"], "open");
  // The origin has no column of its own and is stored among the inputs as _kavro_origin. In the
  // note only the token is replaced, so the word Bearer stays readable.
  EXPECT_EQ(opened["inputs"], (njson{{"_kavro_origin", "bot:scribe"},
                                     {"note", "Bearer [redacted]"},
                                     {"password", "[redacted]"},
                                     {"path", "notes/a.md"}}));
  EXPECT_EQ(opened["outputs"], njson::object());
  // An open row may leave the error out or hold it as null, and both pass. The contains test comes
  // first because operator[] on a missing key would add a null member to the json.
  EXPECT_FALSE(opened.contains("error") && !opened["error"].is_null()) << opened.dump();

  ASSERT_TRUE(complete(*id, njson{{"chars", 120}, {"path", "notes/a.md"}}, std::nullopt));
  auto done = row(*id);
  EXPECT_EQ(done["outcome"], "ok");
  EXPECT_EQ(done["outputs"], (njson{{"chars", 120}, {"path", "notes/a.md"}}));
  // The time belongs to the opening, so completing the row must not move it.
  EXPECT_EQ(done["at"], opened["at"]);

  // The second completion differs from the first in outputs and in error, so if either were
  // written the comparison with the earlier row would show it.
  const auto again = complete(*id, njson{{"other", 1}}, std::string("late failure"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "access attribution outcome is uncertain");
  EXPECT_EQ(row(*id), done) << "the row keeps its first outcome";
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM mcp_audit);"), 1);
}

TEST_F(AuditRowsDb, ErrorCompletionRedactsAndClassifiesTheText) {
  (void)person();
  // The inputs are an array and the caller names neither an origin nor a module. This covers the
  // row with its optional parts left out.
  const auto id = open({.actor = "user:person"}, "query", njson::array({1, 2}));
  ASSERT_TRUE(id) << id.error();
  auto opened = row(*id);
  EXPECT_FALSE(opened.contains("caller_module") && !opened["caller_module"].is_null()) << opened.dump();
  EXPECT_EQ(opened["inputs"], njson::array({1, 2})) << "without an origin the inputs stay as given";

  // The text carries both things to check: its SurrealDB wording gives the class "db", and the
  // quoted token value is replaced while the quotes and the words around it stay.
  ASSERT_TRUE(complete(*id, njson::object(), std::string("SurrealDB query error: token='s3cr3t-value' refused")));
  auto done = row(*id);
  EXPECT_EQ(done["outcome"], "error");
  EXPECT_EQ(done["outputs"], njson::object());
  EXPECT_EQ(done["error"], (njson{{"class", "db"}, {"message", "SurrealDB query error: token='[redacted]' refused"}}));
}

TEST_F(AuditRowsDb, OriginWrapsInputsThatAreNoObject) {
  (void)person();
  // A bare string has no members to put the origin beside, so the inputs become an object with the
  // string under "value".
  const auto id = open({.actor = "user:person", .origin = "app:build"}, "use_tool", njson("plain"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(row(*id)["inputs"], (njson{{"_kavro_origin", "app:build"}, {"value", "plain"}}));
}

TEST_F(AuditRowsDb, FailuresGiveTheFixedTexts) {
  // An actor that is no user record is refused, with the same text as a user record without a key.
  // The caller learns only that no attribution was possible.
  const auto no_actor = open({.actor = "module_service:dedidiv"}, "count_file", njson::object());
  ASSERT_FALSE(no_actor);
  EXPECT_EQ(no_actor.error(), "access attribution unavailable");

  const auto refused = open({.actor = "user:"}, "count_file", njson::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "access attribution unavailable");
  // Both openings have to fail without leaving a row behind.
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM mcp_audit);"), 0);

  // A well-formed id without a row and a bare table name give the same text as a second completion
  // does, so the text does not tell these cases apart.
  const auto never_opened = complete("mcp_audit:nothing", njson::object(), std::nullopt);
  ASSERT_FALSE(never_opened);
  EXPECT_EQ(never_opened.error(), "access attribution outcome is uncertain");

  const auto not_a_record = complete("mcp_audit", njson::object(), std::nullopt);
  ASSERT_FALSE(not_a_record);
  EXPECT_EQ(not_a_record.error(), "access attribution outcome is uncertain");
}

// The completion names the row by the key of its id's text, so each
// spelling the database gives a row's id (a key the engine made may begin
// with a digit) reaches that row, and only that one: a row whose key is
// the number 123 stays open when the one whose key is the text "123" is
// completed.
TEST_F(AuditRowsDb, CompletesTheRowItsIdNamesWhateverItsKeySpells) {
  (void)person();
  // Creates the row by statement instead of through open, because the test has to choose the key.
  // It returns the id as the database spells it when cast to a string, which need not match the
  // spelling passed in.
  const auto open_row = [this](const std::string& record) {
    return root_value("RETURN <string>(CREATE ONLY " + record +
                      " SET tool = 'count_file', user = user:person, outcome = 'open', inputs = {}, outputs = {}).id;")
        .get<std::string>();
  };
  // This row has the number 123 as its key and stays open during the loop, which also creates and
  // completes a row keyed by the text "123".
  const auto number = open_row("mcp_audit:123");
  // The angle brackets make a key text whatever it holds: a leading digit, a hyphen, only digits,
  // or a space.
  for (const std::string record :
       {"mcp_audit:abc", "mcp_audit:⟨0bc9xk2m⟩", "mcp_audit:⟨a-b⟩", "mcp_audit:⟨123⟩", "mcp_audit:⟨with space⟩"}) {
    const auto id = open_row(record);
    SCOPED_TRACE(record + " answered as " + id);
    // The completion gets the database's spelling of the id, while the check below reads the row
    // by the spelling it was created with. Both have to lead to the same row.
    const auto done = complete(id, njson{{"n", 1}}, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(root_value("RETURN " + record + ".outcome;"), "ok");
  }
  // Had the text key been read as a number, this row would have been completed in place of the
  // other.
  EXPECT_EQ(root_value("RETURN " + number + ".outcome;"), "open");

  // A well-formed record id of another table is refused too, with the same text.
  const auto another_table = complete("user:person", njson::object(), std::nullopt);
  ASSERT_FALSE(another_table);
  EXPECT_EQ(another_table.error(), "access attribution outcome is uncertain");
}

// use_tool's row and the built-in's, opened and completed in one request
// each: the built-in's first, then use_tool's with what the built-in's
// completion decides, which is the other outcome when the built-in's row
// was no longer open.
TEST_F(AuditRowsDb, AJoinedRowCompletesWithTheBuiltInsOrSaysItDidNot) {
  (void)person();
  for (const bool built_in_completed_before : {false, true}) {
    SCOPED_TRACE(built_in_completed_before ? "the built-in's row completed before" : "both open");
    // This object stands for use_tool's own row. Opening it with the built-in's row gives back the
    // built-in's id, and its own id is read from row_id().
    JoinedRow use_tool(config_, session_, {.actor = "user:person"}, "use_tool", njson{{"tool", "count_file"}});
    const auto built_in = test::run(use_tool.open_with({.actor = "user:person"}, "count_file", njson{{"path", "a"}}));
    ASSERT_TRUE(built_in) << built_in.error();
    ASSERT_TRUE(use_tool.takes_deferred());
    // Completing the built-in's row on its own here means the deferred completion below finds it
    // no longer open.
    if (built_in_completed_before) {
      ASSERT_TRUE(complete(*built_in, njson{{"first", true}}, std::nullopt));
    }
    // The built-in's completion is handed over here and takes effect with use_tool's own in
    // complete_both.
    use_tool.defer(*built_in, njson{{"chars", 3}}, std::nullopt);
    // The first pair is use_tool's completion if the built-in's row completes with it, the second
    // if it does not. Both are passed up front because the choice is made inside the one request.
    const auto done = test::run(
        use_tool.complete_both({njson{{"ran", true}}, std::nullopt}, {njson::object(), std::string("not recorded")}));
    // The two results are separate: joined tells whether the built-in's row was completed here,
    // while own has to succeed in both rounds.
    EXPECT_EQ(done.joined.has_value(), !built_in_completed_before);
    ASSERT_TRUE(done.own) << done.own.error();
    const auto own = row(use_tool.row_id());
    const auto other = row(*built_in);
    // The outcome is "ok" in both rounds, so the outputs show which completion was kept: {"first":
    // true} from the early one or {"chars": 3} from the deferred one.
    EXPECT_EQ(other["outcome"], "ok");
    if (built_in_completed_before) {
      EXPECT_EQ(other["outputs"], (njson{{"first", true}}));
      EXPECT_EQ(own["outcome"], "error");
      EXPECT_EQ(own["error"]["message"], "not recorded");
    } else {
      EXPECT_EQ(other["outputs"], (njson{{"chars", 3}}));
      EXPECT_EQ(own["outcome"], "ok");
      EXPECT_EQ(own["outputs"], (njson{{"ran", true}}));
    }
  }
}

TEST_F(AuditRowsDb, RecordUsersCannotWriteRowsAndOnlyAdministratorsRead) {
  const auto id = open({.actor = "user:person"}, "count_file", njson{{"path", "a"}});
  ASSERT_TRUE(id) << id.error();
  // The administrator is tried as well: being allowed to read the rows gives no right to write
  // them.
  for (const auto* who : {&person(), &agent(), &admin()}) {
    // Each user names itself in the forged row, so the row cannot be turned down merely for naming
    // somebody else. The replies are ignored, since what counts is the stored state checked below.
    const auto created = as(*who, "CREATE mcp_audit SET tool = 'forged', user = " + who->id +
                                      ", outcome = 'ok', inputs = {}, outputs = {} RETURN NONE;");
    const auto updated = as(*who, "UPDATE " + *id + " SET outcome = 'ok' RETURN NONE;");
    const auto deleted = as(*who, "DELETE " + *id + ";");
    (void)created;
    (void)updated;
    (void)deleted;
  }
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM mcp_audit WHERE tool = 'forged');"), 0);
  // This one check covers the update and the delete: a changed row would say "ok" and a deleted
  // one would have no outcome.
  EXPECT_EQ(row(*id)["outcome"], "open");

  // Users without the right to read get an empty list and no error.
  EXPECT_EQ(as_value(person(), "SELECT VALUE tool FROM mcp_audit;"), njson::array());
  EXPECT_EQ(as_value(agent(), "SELECT VALUE tool FROM mcp_audit;"), njson::array());
  EXPECT_EQ(as_value(admin(), "SELECT VALUE tool FROM mcp_audit;"), njson::array({"count_file"}));
}

}  // namespace
}  // namespace kavro::audit
