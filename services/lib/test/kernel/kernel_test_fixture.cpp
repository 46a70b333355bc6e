/*
 * Gives kernel schema tests a database of their own, SQL access as root or as a signed-in
 * principal, and a runner for permission tables. Root calls and principal calls both return
 * statement arrays, which the value helpers reduce to the last result and the error helper to the
 * first failure. Principals are made on demand by writing their rows as root and then signing in,
 * and are kept in one map for the life of the test. The matrix runner builds on all of this: root
 * seeds, the principal probes, root checks.
 */
#include "kernel_test_fixture.hpp"

#include <stdexcept>

#include "password_hash.hpp"
#include "test_http.hpp"

namespace kavro::test {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

// These texts also become record keys, email names, password prefixes and probe tags, so changing
// one changes the accounts the tests name literally, such as user:admin.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::kAdmin:
      return "admin";
    case Role::kPerson:
      return "person";
    case Role::kAgent:
      return "agent";
    case Role::kWriter:
      return "writer";
    case Role::kDisabled:
      return "disabled";
  }
  return "?";
}

std::string standard_password(Role role) { return std::string(role_name(role)) + "-password"; }

// The database must exist before the kernel is loaded into it. GoogleTest builds a new fixture
// object for each test, so cached principals never outlive the database that issued their tokens.
void KernelTest::SetUp() {
  db_ = fresh_database();
  load_kernel(db_, root_.path());
}

nlohmann::json KernelTest::root_raw(std::string_view sql) { return root_sql(db_, sql); }

nlohmann::json KernelTest::root(std::string_view sql) { return expect_ok(root_sql(db_, sql)); }

// A failure in an earlier statement throws too, although only the last result is returned; an
// empty answer gives null.
nlohmann::json KernelTest::root_value(std::string_view sql) {
  const auto results = root(sql);
  return results.empty() ? nlohmann::json() : results.back();
}

SqlAnswer KernelTest::as(const Principal& who, std::string_view sql) { return token_sql(db_, who.token, sql); }

nlohmann::json KernelTest::as_value(const Principal& who, std::string_view sql) {
  const auto answer = as(who, sql);
  // The status is tested before the body because a refused request need not carry a statement
  // array.
  if (answer.status != 200) {
    throw std::runtime_error("request as " + who.id + " answered " + std::to_string(answer.status) + ": " +
                             answer.body.dump());
  }
  const auto results = expect_ok(answer.body);
  return results.empty() ? nlohmann::json() : results.back();
}

// Handles three shapes: a refusal object yields its "information" text, another body that is no
// statement array is dumped whole, and an array is searched for its first status other than "OK".
// It does not throw on a refusal, so tests can assert on one.
std::string KernelTest::first_error(const SqlAnswer& answer) {
  if (answer.status != 200 || !answer.body.is_array()) {
    if (answer.body.is_object() && answer.body.contains("information"))
      return answer.body["information"].get<std::string>();
    return answer.body.dump();
  }
  for (const auto& statement : answer.body) {
    if (statement.value("status", "") != "OK") {
      const auto& result = statement["result"];
      return result.is_string() ? result.get<std::string>() : result.dump();
    }
  }
  return "";
}

// Values are quoted by sql_text, while the password becomes an SQL expression and is inserted as
// it stands. An unset name or home key is left out of the statement, leaving the field to the
// schema.
std::string KernelTest::create_user(const NewUser& user) {
  std::string sql = "CREATE type::record('user', " + sql_text(user.key) + ") SET email = " + sql_text(user.email) +
                    ", password_hash = " + quick_password_hash_sql(user.password) + ", kind = " + sql_text(user.kind) +
                    ", is_admin = " + (user.is_admin ? "true" : "false") +
                    ", enabled = " + (user.enabled ? "true" : "false");
  if (user.name) sql += ", name = " + sql_text(*user.name);
  if (user.home_key) sql += ", home_key = " + sql_text(*user.home_key);
  sql += " RETURN NONE;";
  root(sql);
  // Built from the key as given, without the brackets SurrealQL puts round a key such as bot-mine.
  return "user:" + user.key;
}

SqlAnswer KernelTest::signin_answer(const nlohmann::json& body) {
  HttpCall call;
  call.method = "POST";
  call.target = "/signin";
  call.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  call.body = body.dump();
  const auto answer = http_call(db_front().port, call);
  // Parsing without exceptions keeps the status available when the body is not JSON; the body is
  // then a discarded value.
  return SqlAnswer{answer.status, nlohmann::json::parse(answer.body, nullptr, false)};
}

std::optional<std::string> KernelTest::sign_in(std::string_view email, std::string_view password) {
  return record_signin(db_, "user", {{"email", email}, {"password", password}});
}

Principal KernelTest::create_and_sign_in(const NewUser& user) {
  const auto id = create_user(user);
  const auto token = sign_in(user.email, user.password);
  if (!token) throw std::runtime_error("sign-in refused for " + user.email);
  return Principal{*token, id};
}

// Both arguments are pasted into the statement unquoted, so they must be valid SurrealQL names.
// Failing to mint the grant throws; only a refused sign-in gives nullopt.
std::optional<Principal> KernelTest::grant_sign_in(std::string_view access, std::string_view record) {
  const auto grant = root_value("ACCESS " + std::string(access) + " GRANT FOR RECORD " + std::string(record) + ";");
  const auto key = grant.at("grant").at("key").get<std::string>();
  auto token = record_signin(db_, access, {{"refresh", key}});
  if (!token) return std::nullopt;
  return Principal{*token, std::string(record)};
}

const Principal& KernelTest::admin() { return principal(Role::kAdmin); }
const Principal& KernelTest::person() { return principal(Role::kPerson); }
const Principal& KernelTest::agent() { return principal(Role::kAgent); }
const Principal& KernelTest::writer() { return principal(Role::kWriter); }
const Principal& KernelTest::disabled() { return principal(Role::kDisabled); }

// Returned references stay valid while other principals are added, because std::map does not move
// its elements. Tests rely on this when they hold one principal and create the next.
const Principal& KernelTest::principal(Role role) {
  if (auto it = principals_.find(role); it != principals_.end()) return it->second;
  const std::string name(role_name(role));
  Principal made;
  switch (role) {
    case Role::kAdmin:
    case Role::kPerson:
    case Role::kAgent:
    case Role::kDisabled: {
      NewUser user{.key = name, .email = name + "@example.com", .password = standard_password(role)};
      user.name = name;
      user.is_admin = role == Role::kAdmin;
      user.kind = role == Role::kAgent ? "agent" : "person";
      made = create_and_sign_in(user);
      // The key is written out here and must match role_name(Role::kDisabled).
      if (role == Role::kDisabled) root("UPDATE user:disabled SET enabled = false RETURN NONE;");
      break;
    }
    case Role::kWriter: {
      root("CREATE module_service:dedidiv SET module_id = " + sql_text(db_.ns) +
           ", module_incarnation = rand::uuid::v7(), stage = " + sql_text(db_.db) +
           ", service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;");
      auto signed_in = grant_sign_in("module_service", "module_service:dedidiv");
      if (!signed_in) throw std::runtime_error("the projection writer could not sign in");
      made = *signed_in;
      break;
    }
  }
  // Stored only once sign-in has succeeded, so a throw above leaves no half-made principal in the
  // map.
  return principals_.emplace(role, std::move(made)).first->second;
}

// Runs up to 20 probes per row, five roles by four operations. A mismatch is reported and the run
// goes on, but a failing seed or check statement throws and ends it.
void run_permission_matrix(KernelTest& fixture, const std::vector<TableMatrixRow>& rows) {
  for (const auto& row : rows) {
    for (size_t r = 0; r < kAllRoles.size(); ++r) {
      const Role role = kAllRoles[r];
      const auto& who = fixture.principal(role);
      const std::array<std::pair<char, const OpProbe*>, 4> ops{
          {{'s', &row.select}, {'c', &row.create}, {'u', &row.update}, {'d', &row.remove}}};
      for (const auto& [letter, op] : ops) {
        // Without a probe nothing is compared, so a letter in `expect` for this operation has no
        // effect.
        if (op->probe.empty()) continue;
        // For the agent's update the tag is "agent_u", so a text holding "note:{r}" becomes
        // "note:agent_u".
        const std::string tag = std::string(role_name(role)) + "_" + letter;
        auto fill = [&](std::string_view text) {
          auto filled = replace_all(replace_all(std::string(text), "{r}", tag), "{me}", who.id);
          return replace_all(std::move(filled), "{pw}", standard_password(role));
        };
        SCOPED_TRACE(std::string(row.table) + " / " + std::string(role_name(role)) + " / " + letter);
        if (!op->seed.empty()) fixture.root(fill(op->seed));
        const auto answer = fixture.as(who, fill(op->probe));
        bool allowed = false;
        // An empty array or null means denied, which is how a select filtered by permissions
        // looks. A last result of 0 or false still counts as allowed.
        if (op->check.empty()) {
          if (answer.status == 200 && KernelTest::first_error(answer).empty() && answer.body.is_array() &&
              !answer.body.empty()) {
            const auto& last = answer.body.back()["result"];
            allowed = !last.is_null() && !(last.is_array() && last.empty());
          }
        } else {
          // Only the JSON value true counts, not 1 or a returned row. The probe's own error is not
          // consulted, so a write that was silently ignored is also seen as denied.
          allowed = fixture.root_value(fill(op->check)) == true;
        }
        const bool want = row.expect[r].find(letter) != std::string_view::npos;
        EXPECT_EQ(allowed, want) << "table " << row.table << ", role " << role_name(role) << ", operation " << letter
                                 << ": probe answered " << answer.status << " " << answer.body.dump().substr(0, 400);
      }
    }
  }
}

}  // namespace kavro::test
