// Kernel tables beside the projection: conversion commands and notes, path
// grant rows, refresh records, saved views, the tool audit, module settings,
// secret-backed operations and the module catalog.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;

// Setup and read-back go through root, which bypasses table permissions, while as() runs a query
// with one account's rights. Field rules still bind root, so root_error can test a value rule
// without a permission refusal getting in the way.
class ModuleTablesTest : public KernelTest {
 protected:
  // The key is pasted in unquoted, so it must be a plain record key; dir and name pass through
  // sql_text. The tests pass dir with its trailing slash and name without an extension, so "docs/"
  // and "a" stand for the path docs/a.pdf.
  void node(std::string_view key, std::string_view dir, std::string_view name) {
    root("CREATE repo_node:" + std::string(key) + " SET dir = " + sql_text(dir) + ", name = " + sql_text(name) +
         ", file_type = 'pdf' RETURN NONE;");
  }
  // The first error of a query run as root ("" when all succeeded).
  std::string root_error(std::string_view sql) { return first_error(SqlAnswer{200, root_raw(sql)}); }
  // FROM ONLY returns the bare value instead of a one-element array, so callers compare with a
  // plain string.
  nlohmann::json state(std::string_view key) {
    return root_value("RETURN SELECT VALUE state FROM ONLY conversion_request:" + std::string(key) + ";");
  }
};

TEST_F(ModuleTablesTest, ConversionCommandLifecycle) {
  node("a", "docs/", "a");
  node("b", "docs/", "b");
  // Stops right after "state = " so each use appends its own quoted state. It also sends another
  // user as actor and an empty slot on purpose; the read-back further down shows that both were
  // replaced.
  const std::string create_a =
      "CREATE conversion_request:a SET node = repo_node:a, path = 'docs/a.pdf', operation = 'ocr', attempt = 1, "
      "expires_at = time::now() + 1m, actor = user:person, active_slot = NONE, state = ";
  // An administrator creates commands only as pending; the actor is always
  // the caller and the live slot follows from the state.
  EXPECT_NE(first_error(as(admin(), create_a + "'ready';")), "");
  // Leaving the state out is refused as well, so a creator has to write pending explicitly.
  EXPECT_NE(first_error(as(admin(),
                           "CREATE conversion_request:a SET node = repo_node:a, path = 'docs/a.pdf', "
                           "operation = 'ocr', attempt = 1, expires_at = time::now() + 1m;")),
            "");
  // Neither refused create may leave a row, since the next statement uses the same key.
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM conversion_request);"), 0);
  EXPECT_EQ(first_error(as(admin(), create_a + "'pending';")), "");
  // Record ids arrive in JSON as strings, hence "user:admin". The values sent were user:person and
  // NONE.
  EXPECT_EQ(root_value("RETURN SELECT actor, active_slot, state FROM ONLY conversion_request:a;"),
            njson({{"actor", "user:admin"}, {"active_slot", "active"}, {"state", "pending"}}));
  // A second pending command in the module is refused by the live slot.
  EXPECT_NE(first_error(as(admin(),
                           "CREATE conversion_request:b SET node = repo_node:b, path = 'docs/b.pdf', "
                           "operation = 'ocr', state = 'pending', attempt = 1, expires_at = time::now() + 1m;")),
            "");
  // Nor may a command expire later than two minutes ahead, or have attempt 0.
  EXPECT_NE(first_error(as(admin(), "UPDATE conversion_request:a SET expires_at = time::now() + 5m;")), "");
  EXPECT_NE(first_error(as(admin(), "UPDATE conversion_request:a SET attempt = 0;")), "");

  // Pending cannot be re-armed, and cannot be expired before its deadline.
  as(admin(), "UPDATE conversion_request:a SET state = 'pending', attempt = 2;");
  // The deadline is still about a minute away. The reply is ignored because what counts is the
  // stored state, read back by root on the next line.
  as(admin(), "UPDATE conversion_request:a SET state = 'expired';");
  EXPECT_EQ(state("a"), "pending");
  // The watcher claims and finishes it; the writer's update keeps the actor.
  as_value(writer(), "UPDATE conversion_request:a SET state = 'processing', actor = NONE RETURN NONE;");
  // Leaving processing for a finished state gives up the live slot, which the next create depends
  // on.
  as_value(writer(), "UPDATE conversion_request:a SET state = 'ready' RETURN NONE;");
  // The expected object has no active_slot key at all: a finished command has no slot value, not a
  // null one. The actor survives although the claim above sent NONE.
  EXPECT_EQ(root_value("RETURN SELECT actor, active_slot, state FROM ONLY conversion_request:a;"),
            njson({{"actor", "user:admin"}, {"state", "ready"}}));
  // A finished command and a pending one on another file coexist; a
  // finished one may be set back to pending.
  EXPECT_EQ(first_error(as(admin(),
                           "CREATE conversion_request:b SET node = repo_node:b, path = 'docs/b.pdf', "
                           "operation = 'describe', state = 'pending', attempt = 1, expires_at = time::now() + 1m;")),
            "");
  // Command b holds the live slot while it is pending. It has to finish first, or setting a back
  // to pending would collide with it just as the early create of b did.
  as_value(writer(), "UPDATE conversion_request:b SET state = 'failed' RETURN NONE;");
  // The same row is reused with a higher attempt number, because a file cannot have a second
  // command.
  as_value(admin(), "UPDATE conversion_request:a SET state = 'pending', attempt = 2 RETURN NONE;");
  EXPECT_EQ(state("a"), "pending");
  // Once the deadline has passed an administrator may mark it expired.
  root("UPDATE conversion_request:a SET expires_at = time::now() - 1s RETURN NONE;");
  // Root has moved the deadline one second into the past, so the test need not wait. The state
  // written here is interrupted, which is accepted from pending at this point.
  as_value(admin(), "UPDATE conversion_request:a SET state = 'interrupted' RETURN NONE;");
  EXPECT_EQ(state("a"), "interrupted");
  // One command per file; unknown operations are refused.
  EXPECT_NE(root_error("CREATE conversion_request SET node = repo_node:a, path = 'x', operation = 'ocr', "
                       "state = 'failed', attempt = 1, expires_at = time::now();"),
            "");
  EXPECT_NE(root_error("CREATE conversion_request SET node = repo_node:a, path = 'x', operation = 'zip', "
                       "state = 'failed', attempt = 1, expires_at = time::now();"),
            "");
  // A reader with the file grant sees the command; without it, nothing.
  root("CREATE access_grant SET user = user:person, path_prefix = 'docs/a.pdf', access = 'file' RETURN NONE;");
  // The grant's prefix is the whole path docs/a.pdf, so command b on docs/b.pdf stays hidden even
  // though both rows exist.
  EXPECT_EQ(as_value(person(), "SELECT VALUE id FROM conversion_request;"), njson({"conversion_request:a"}));
  // Missing rights show up as an empty result, not as an error.
  EXPECT_EQ(as_value(agent(), "SELECT VALUE id FROM conversion_request;"), njson::array());
}

TEST_F(ModuleTablesTest, ConversionNotes) {
  node("a", "docs/", "a");
  // Ends at "operation = " so that each use appends its own quoted operation.
  const std::string note =
      "CREATE conversion_eligibility SET node = repo_node:a, path = 'docs/a.pdf', source_sha256 = 'x', "
      "policy_generation = 0, operation = ";
  EXPECT_EQ(first_error(as(writer(), note + "'local_ocr';")), "");
  EXPECT_NE(first_error(as(writer(), note + "'pdf_text';")), "") << "one note per file";
  // The delete comes first so that the one-note-per-file rule cannot be what refuses the create.
  // The operation 'ocr', which conversion_request accepts, is not valid for a note.
  EXPECT_NE(root_error("DELETE conversion_eligibility; " + note + "'ocr';"), "");
  as(admin(), note + "'local_ocr';");
  EXPECT_EQ(as_value(admin(), "SELECT * FROM conversion_eligibility;"), njson::array());
}

TEST_F(ModuleTablesTest, PathGrantRows) {
  struct Case {
    std::string_view prefix;
    bool ok;
  };
  // A prefix is a relative path: no leading slash, no backslash, no empty, "." or ".." segment,
  // and no space at either end. Inner spaces are fine, and one trailing slash is allowed, so
  // "docs/" passes while "docs//" fails on its empty segment.
  const std::vector<Case> cases{
      {"docs/", true},   {"docs/x.md", true}, {"a b/c.md", true}, {"/docs/", false}, {"a//b", false}, {"a/./b", false},
      {"a/../b", false}, {" docs/", false},   {"docs/ ", false},  {"a\\b", false},   {"", false},     {"docs//", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix));
    const auto answer =
        root_raw("CREATE access_grant SET user = user:person, path_prefix = " + sql_text(c.prefix) + ";");
    // Checks both directions: a valid prefix must give no error and an invalid one must give some
    // error. The full answer is printed on a mismatch.
    EXPECT_EQ(first_error(SqlAnswer{200, answer}).empty(), c.ok) << answer.dump();
  }
  // Called for their effect on the database; the returned accounts are not needed here.
  person();
  agent();
  EXPECT_NE(root_error("CREATE access_grant SET user = user:person, path_prefix = 'x/', access = 'admin';"), "");
  // Access and enabled are left out to exercise the defaults: summary access, switched on.
  root("CREATE access_grant:g SET user = user:agent, path_prefix = 'agent/';");
  EXPECT_EQ(root_value("RETURN SELECT access, enabled FROM ONLY access_grant:g;"),
            njson({{"access", "summary"}, {"enabled", true}}));
  // People see their own grants only and change none.
  EXPECT_EQ(as_value(agent(), "SELECT VALUE path_prefix FROM access_grant;"), njson({"agent/"}));
  as(agent(),
     "UPDATE access_grant:g SET access = 'write'; CREATE access_grant SET user = user:agent, path_prefix = 'more/';");
  // Root reads every grant of the agent, so the single "summary" proves two things at once: the
  // update changed nothing and the extra grant was not created.
  EXPECT_EQ(root_value("RETURN SELECT VALUE access FROM access_grant WHERE user = user:agent;"), njson({"summary"}));
  // A grant goes with its account.
  root("DELETE user:agent;");
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM access_grant WHERE user = user:agent);"), 0);
}

TEST_F(ModuleTablesTest, RefreshRecordsAreForSystemSessionsOnly) {
  root(
      "CREATE refresh_revocation:abc SET expires_at = 10; CREATE refresh_rotation:def SET successor_hash = 'h', "
      "successor = 's', expires_at = 20, rotated_at = 5;");
  // A braced list cannot hold references, so the loop walks over pointers to the accounts.
  for (const auto* who : {&admin(), &person(), &writer()}) {
    SCOPED_TRACE(who->id);
    const auto seen = as(*who, "SELECT * FROM refresh_revocation:abc; SELECT * FROM refresh_rotation:def;");
    // An assertion that stops the test, because the next lines index into the two statement
    // results.
    ASSERT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body[0]["result"], njson::array());
    EXPECT_EQ(seen.body[1]["result"], njson::array());
    // The replies are ignored; the root query after the loop shows whether any of the three
    // sessions changed something. A count of 1 means abc survived and no "new" row appeared, and
    // "s" means the successor was kept.
    as(*who,
       "CREATE refresh_revocation:new SET expires_at = 1; UPDATE refresh_rotation:def SET successor = NONE; "
       "DELETE refresh_revocation:abc;");
  }
  EXPECT_EQ(root_value("RETURN [count(SELECT id FROM refresh_revocation), (SELECT VALUE successor FROM ONLY "
                       "refresh_rotation:def)];"),
            njson({1, "s"}));
  // The expiry sweep the service runs.
  root("DELETE refresh_revocation WHERE expires_at <= 15; DELETE refresh_rotation WHERE expires_at <= 15;");
  // With a cutoff of 15, the revocation expiring at 10 is gone and the rotation expiring at 20
  // remains, giving 0 and 1.
  EXPECT_EQ(root_value("RETURN [count(SELECT id FROM refresh_revocation), count(SELECT id FROM refresh_rotation)];"),
            njson({0, 1}));
}

TEST_F(ModuleTablesTest, SavedViews) {
  // Having an administrator also brings the default views into the table, which is why the
  // visibility checks below filter by id.
  admin();
  person();
  agent();
  // Starts with a comma so it can follow the fields each create sets itself.
  const std::string view = ", renderer = 'table', query = 'SELECT * FROM repo_node'";
  // No visibility is given, so this view gets the default, which the agent's query below shows to
  // be private.
  EXPECT_EQ(first_error(as(person(), "CREATE view:mine SET name = 'mine'" + view + ";")), "");
  EXPECT_EQ(first_error(as(person(), "CREATE view:shared SET name = 'shared', visibility = 'module'" + view + ";")),
            "");
  // A foreign owner is refused with an error here, unlike the actor of a conversion command, which
  // is silently replaced.
  EXPECT_NE(first_error(as(person(), "CREATE view:forged SET name = 'f', owner = user:agent" + view + ";")), "");
  EXPECT_NE(first_error(as(person(), "CREATE view:odd SET name = 'o', visibility = 'public'" + view + ";")), "");
  EXPECT_EQ(root_value("RETURN SELECT VALUE owner FROM ONLY view:mine;"), "user:person");
  // A private view is its owner's and the administrators'; a module view
  // is visible to all, editable by its owner and administrators.
  EXPECT_EQ(as_value(agent(), "SELECT VALUE id FROM view WHERE id IN [view:mine, view:shared];"),
            njson({"view:shared"}));
  EXPECT_EQ(as_value(admin(), "SELECT VALUE id FROM view WHERE id IN [view:mine, view:shared] ORDER BY id;"),
            njson({"view:mine", "view:shared"}));
  as(agent(), "UPDATE view:shared SET name = 'taken'; DELETE view:shared;");
  // One read covers both attempts: the row still exists, so it was not deleted, and its name is
  // unchanged.
  EXPECT_EQ(root_value("RETURN SELECT VALUE name FROM ONLY view:shared;"), "shared");
  as_value(admin(), "UPDATE view:shared SET name = 'renamed' RETURN NONE;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE name FROM ONLY view:shared;"), "renamed");
  // The owner never changes.
  EXPECT_NE(first_error(as(admin(), "UPDATE view:mine SET owner = user:admin;")), "");
  EXPECT_EQ(root_value("RETURN SELECT VALUE owner FROM ONLY view:mine;"), "user:person");
}

TEST_F(ModuleTablesTest, DefaultViewsFollowAdministrators) {
  // The first administrator completes the default definitions; a later
  // promotion does not replace them, and a deleted one comes back only at
  // the next promotion.
  admin();
  EXPECT_EQ(root_value("RETURN SELECT VALUE id FROM view ORDER BY id;"), njson({"view:files", "view:links"}));
  // Changes one default and removes the other, so the later checks can tell an untouched
  // definition from a restored one.
  root("UPDATE view:files SET name = 'kept' RETURN NONE; DELETE view:links;");
  person();
  // An account update that leaves is_admin alone must not bring the deleted view back.
  root("UPDATE user:person SET name = 'still person' RETURN NONE;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE id FROM view ORDER BY id;"), njson({"view:files"}));
  // The change of is_admin to true is the trigger: view:links is added again, while view:files
  // keeps its edited name.
  root("UPDATE user:person SET is_admin = true RETURN NONE;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE id FROM view ORDER BY id;"), njson({"view:files", "view:links"}));
  EXPECT_EQ(root_value("RETURN SELECT VALUE name FROM ONLY view:files;"), "kept");
}

TEST_F(ModuleTablesTest, ToolAuditIsWrittenBySystemSessionsAndReadByAdministrators) {
  person();
  // Left without a semicolon so that root can append RETURN NONE. The fixed id makes the attempts
  // below and root's own create target the same record.
  const std::string row =
      "CREATE mcp_audit:one SET tool = 'read', user = user:person, outcome = 'open', inputs = { path: 'a' }, outputs = "
      "{}";
  for (const auto* who : {&admin(), &person(), &writer()}) as(*who, row + ";");
  // Must be zero before root creates the row, because the id mcp_audit:one would otherwise be
  // taken.
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM mcp_audit);"), 0);
  root(row + " RETURN NONE;");
  // A row is created as open and completed later by an update, so the outcome and outputs must
  // stay writable for root.
  root("UPDATE mcp_audit:one SET outcome = 'ok', outputs = { bytes: 3 } RETURN NONE;");
  // The time of the call is fixed once the row exists, even for root.
  EXPECT_NE(root_error("UPDATE mcp_audit:one SET at = time::now() - 1h;"), "");
  EXPECT_NE(root_error("UPDATE mcp_audit:one SET outcome = 'done';"), "");
  EXPECT_NE(
      root_error("CREATE mcp_audit SET tool = 't', user = user:person, outcome = 'ok', inputs = NULL, outputs = {};"),
      "");
  // The user is required; the other fields in this row are valid, and an empty object is accepted
  // for inputs, unlike the NULL above.
  EXPECT_NE(root_error("CREATE mcp_audit SET tool = 't', outcome = 'ok', inputs = {}, outputs = {};"), "");
  EXPECT_EQ(as_value(admin(), "SELECT VALUE outcome FROM mcp_audit;"), njson({"ok"}));
  EXPECT_EQ(as_value(person(), "SELECT * FROM mcp_audit;"), njson::array());
  as(admin(), "DELETE mcp_audit:one; UPDATE mcp_audit:one SET outcome = 'error';");
  // Administrators may read the audit but not alter it: the row outlives the delete and keeps its
  // outcome.
  EXPECT_EQ(root_value("RETURN SELECT VALUE outcome FROM ONLY mcp_audit:one;"), "ok");
}

TEST_F(ModuleTablesTest, ModuleSettingsAndSecrets) {
  person();
  EXPECT_EQ(first_error(as(admin(), "CREATE module_env:k SET name = 'API_KEY', value = 'héllo wörld';")), "");
  // The length counts characters, not bytes: the value has 11 characters but takes 13 bytes in
  // UTF-8.
  EXPECT_EQ(root_value("RETURN SELECT value_length, created_by, updated_by FROM ONLY module_env:k;"),
            njson({{"value_length", 11}, {"created_by", "user:admin"}, {"updated_by", "user:admin"}}));
  // Names are unique in the table, so a second API_KEY is refused whatever its value.
  EXPECT_NE(first_error(as(admin(), "CREATE module_env SET name = 'API_KEY', value = 'again';")), "");
  EXPECT_NE(first_error(as(admin(), "CREATE module_env SET name = 'bad-name', value = 'x';")), "");
  EXPECT_NE(first_error(as(admin(), "CREATE module_env SET name = 'EMPTY', value = '';")), "");
  EXPECT_NE(first_error(as(admin(), "CREATE module_env SET name = 'G', value = 'x', group = 'other';")), "");

  // Names of outbound MCP connection credentials belong to group "mcp".
  struct Case {
    std::string_view name;
    std::string_view group;  // "" = a custom secret
    bool ok;
  };
  // The reserved shape is mcp_ plus one part without underscores, optionally followed by _secret.
  // So mcp_two_parts is free for custom use, and so is mcp_9lives, whose part starts with a digit.
  // A reserved name is refused in any other group tried here, including "ai".
  const std::vector<Case> cases{
      {"mcp_notes", "", false},    {"mcp_notes_secret", "", false},
      {"mcp_notes", "mcp", true},  {"mcp_notes_secret", "mcp", true},
      {"mcp_two_parts", "", true}, {"mcp_9lives", "", true},
      {"mcp_a", "ai", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.group));
    // The group clause is left out entirely for an empty group, so those cases test the default
    // group and not an empty string.
    const auto answer = root_raw("CREATE module_env SET name = " + sql_text(c.name) + ", value = 'v'" +
                                 (c.group.empty() ? "" : ", group = " + sql_text(c.group)) + ";");
    const auto error = first_error(SqlAnswer{200, answer});
    EXPECT_EQ(error.empty(), c.ok) << error;
    // Matching the message makes sure a case fails because of the name rule and not for some
    // unrelated reason.
    if (!c.ok) {
      EXPECT_NE(error.find("connection credential name is already used"), std::string::npos) << error;
    }
    // Names are unique and several repeat across the cases, so each row is removed before the next
    // case runs.
    root("DELETE module_env WHERE name = " + sql_text(c.name) + ";");
  }

  // Attribution changes only with the value, and a caller cannot forge it.
  const auto before = root_value("RETURN SELECT updated_at FROM ONLY module_env:k;");
  root("DEFINE FUNCTION IF NOT EXISTS fn::pause_a_moment() { RETURN sleep(5ms); };");
  // Lets the clock move on by at least 5 ms, so an updated_at that was wrongly refreshed would
  // differ from the saved one.
  root("RETURN fn::pause_a_moment();");
  as_value(
      admin(),
      "UPDATE module_env:k SET value = 'héllo wörld', updated_by = user:person, created_by = user:person RETURN NONE;");
  // The value sent was identical, so the timestamp must stand still even though the statement
  // itself ran.
  EXPECT_EQ(root_value("RETURN SELECT updated_at FROM ONLY module_env:k;"), before);
  EXPECT_EQ(root_value("RETURN SELECT VALUE [created_by, updated_by] FROM ONLY module_env:k;"),
            njson({"user:admin", "user:admin"}));
  root("UPDATE user:person SET is_admin = true RETURN NONE;");
  // The value really differs this time, so updated_by and updated_at move on while created_by
  // stays with the first administrator.
  as_value(person(), "UPDATE module_env:k SET value = 'new' RETURN NONE;");
  EXPECT_EQ(root_value("RETURN SELECT VALUE [created_by, updated_by, updated_at > created_at] FROM ONLY module_env:k;"),
            njson({"user:admin", "user:person", true}));

  // Disabled or resetting administrators, and non-administrators, see nothing.
  root("UPDATE user:person SET must_reset_password = true RETURN NONE;");
  // Passes if the request is refused outright or if it returns no rows. The status is tested
  // first, so the body is read only for a 200 answer.
  EXPECT_EQ(as(person(), "SELECT * FROM module_env;").status == 200 &&
                as(person(), "SELECT * FROM module_env;").body[0]["result"] != njson::array(),
            false);
  EXPECT_EQ(as_value(agent(), "SELECT * FROM module_env;"), njson::array());
}

TEST_F(ModuleTablesTest, SecretOperations) {
  admin();
  // A caller cannot forge a completion or another creator.
  as_value(person(),
           "CREATE secret_op:a SET event_name = 'send_mail', args = { to: 'x' }, status = 'ok', "
           "result = { forged: true }, created_by = user:admin RETURN NONE;");
  // The forged fields are dropped without an error: the status falls back to pending, the result
  // is absent and the creator is the caller.
  EXPECT_EQ(root_value("RETURN SELECT status, result, created_by FROM ONLY secret_op:a;"),
            njson({{"status", "pending"}, {"created_by", "user:person"}}));
  // An upper-case letter in the event name is refused, as is the 65-character name below.
  EXPECT_NE(first_error(as(person(), "CREATE secret_op SET event_name = 'Bad', args = {};")), "");
  EXPECT_NE(first_error(as(person(), "CREATE secret_op SET event_name = '" + std::string(65, 'a') + "', args = {};")),
            "");
  // An administrator's event resolves the operation inside the statement and
  // keeps the creator.
  root(R"(DEFINE EVENT answer_ping ON secret_op WHEN $event = "CREATE" AND $after.event_name = "ping" THEN {
            UPDATE $after.id SET status = "ok", result = { pong: $after.args.n, by: $after.created_by };
          };)");
  const auto done = as_value(person(), "RETURN fn::submit_secret_op('ping', { n: 7 });");
  // The function returns the row as it stands after the event has run, so the caller sees the
  // finished operation in one call. The argument n = 7 comes back as pong, and by names the person
  // who submitted it.
  EXPECT_EQ(done["status"], "ok");
  EXPECT_EQ(done["result"], njson({{"pong", 7}, {"by", "user:person"}}));
  EXPECT_EQ(done["created_by"], "user:person");
  // No event answers this name. The operation is still accepted and simply stays pending.
  const auto pending = as_value(agent(), "RETURN fn::submit_secret_op('unknown_op', {});");
  EXPECT_EQ(pending["status"], "pending");
  // Each sees their own; administrators see all; the writer is no user.
  EXPECT_EQ(as_value(agent(), "SELECT VALUE event_name FROM secret_op;"), njson({"unknown_op"}));
  // The three rows are secret_op:a, the ping and unknown_op; the two refused names left nothing
  // behind.
  EXPECT_EQ(as_value(admin(), "RETURN count(SELECT id FROM secret_op);"), 3);
  EXPECT_NE(first_error(as(writer(), "RETURN fn::submit_secret_op('ping', {});")), "");
  // Only administrators change or delete rows.
  as(person(), "UPDATE secret_op:a SET args = {}; DELETE secret_op:a;");
  // Reading the original args shows that neither the update nor the delete took effect, although
  // the person created this row.
  EXPECT_EQ(root_value("RETURN SELECT VALUE args FROM ONLY secret_op:a;"), njson({{"to", "x"}}));
}

TEST_F(ModuleTablesTest, OfficialModuleCatalog) {
  EXPECT_EQ(first_error(as(admin(), "CREATE official_module:c SET name = 'Notes';")), "");
  // Compares the whole row apart from its id, so a new field with a default value has to be added
  // here too.
  EXPECT_EQ(root_value("RETURN SELECT * OMIT id FROM ONLY official_module:c;"), njson({{"name", "Notes"},
                                                                                       {"description", ""},
                                                                                       {"repository", ""},
                                                                                       {"branch", "main"},
                                                                                       {"enabled", true},
                                                                                       {"sort", 0}}));
  // A name made of spaces counts as empty.
  EXPECT_NE(first_error(as(admin(), "CREATE official_module SET name = '   ';")), "");
  EXPECT_NE(first_error(as(admin(), "CREATE official_module SET name = '" + std::string(129, 'n') + "';")), "");
  // Leaving the branch out gives "main", but a blank one that is sent explicitly is refused, not
  // replaced.
  EXPECT_NE(first_error(as(admin(), "CREATE official_module SET name = 'x', branch = ' ';")), "");
  EXPECT_EQ(as_value(person(), "SELECT VALUE name FROM official_module;"), njson({"Notes"}));
  as(person(), "UPDATE official_module:c SET name = 'Mine'; CREATE official_module SET name = 'Other';");
  // One name in the list means the rename was ignored, the person's create was refused, and the
  // three invalid creates stored nothing.
  EXPECT_EQ(root_value("RETURN SELECT VALUE name FROM official_module;"), njson({"Notes"}));
}

TEST_F(ModuleTablesTest, HostedGitTablesDefineThemselvesOnce) {
  const std::string text =
      "DEFINE TABLE IF NOT EXISTS repository SCHEMALESS PERMISSIONS NONE;\n"
      "DEFINE TABLE IF NOT EXISTS git_token SCHEMALESS PERMISSIONS NONE;\n"
      "DEFINE TABLE IF NOT EXISTS hosted_git SCHEMALESS PERMISSIONS NONE;";
  // The three statements take 67, 66 and 66 bytes including line breaks. Any edit to the text,
  // even to its spacing, stops the test here until the number is updated.
  ASSERT_EQ(text.size(), 199u);
  root(text);
  // Written between the two runs so that the second one has data it could lose.
  root("CREATE git_token:t SET name = 'ci', secret_sha256 = 'abc' RETURN NONE;");
  const auto before = root_value("INFO FOR DB;");
  root(text);
  // IF NOT EXISTS turns the second run into a no-op, so the table definitions must match exactly.
  EXPECT_EQ(root_value("INFO FOR DB;")["tables"], before["tables"]);
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM git_token);"), 1);
  for (const auto* who : {&admin(), &writer()}) {
    // PERMISSIONS NONE hides the rows from record accounts, administrators included, while root
    // has just counted one token.
    EXPECT_EQ(as_value(*who, "SELECT * FROM git_token;"), njson::array());
  }
}

}  // namespace
}  // namespace kavro::test
