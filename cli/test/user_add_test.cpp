// `kavro user-add` against the database front with the kernel's user table.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli_world.hpp"
#include "db_client_fixture.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel_fixture.hpp"
#include "proc/detail/spawn.hpp"
#include "run_awaitable.hpp"
#include "session/target_principal.hpp"
#include "session/user_projection.hpp"
#include "user/user_add.hpp"

namespace kavro::cli::test {
namespace {

// A root module's database as placement leaves it: the kernel schema, the
// registry's form of the account table and module:root with its lifetime.
struct RootWorld : CliWorld {
  RootWorld() {
    stdfs::create_directories(root);
    kt::load_kernel(where, root);
    for (const auto& statement : kt::root_sql(where, std::string(kernel::KERNEL_REGISTRY_TEXTS[2]))) {
      if (statement.value("status", "") != "OK") {
        EXPECT_NE(statement.value("result", "").find("already exists"), std::string::npos) << statement.dump();
      }
    }
    kt::expect_ok(kt::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  }
};

// Whether the address signs in with the password, as the sign-in page asks.
bool signs_in(const kt::TestDatabase& where, const std::string& email, const std::string& password) {
  const auto answer = kt::expect_ok(kt::root_sql(where, fmt::format("RETURN fn::match_private_credential({}, {});",
                                                                    kt::sql_text(email), kt::sql_text(password))))[0];
  return answer.value("ok", false);
}

nlohmann::json account(const kt::TestDatabase& where, const std::string& email) {
  const auto rows = kt::expect_ok(kt::root_sql(
      where, fmt::format("SELECT <string> id AS id, name, is_admin, enabled, must_reset_password, home_key FROM user "
                         "WHERE email = {};",
                         kt::sql_text(email))))[0];
  return rows.size() == 1 ? rows[0] : nlohmann::json();
}

std::string generated_password(const std::string& report) {
  const std::string marker = "(generated, not stored anywhere else): ";
  const auto at = report.find(marker);
  return at == std::string::npos ? std::string() : report.substr(at + marker.size(), user::kGeneratedPasswordLength);
}

TEST(UserAdd, GeneratesAPasswordOnceAndTheUserSignsInWithIt) {
  RootWorld w;
  auto out = w.kavro({"user-add", "--email", " A@X.org "});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.out, m,
                               std::regex("User created\\.\n  email: a@x\\.org\n  is_admin: false\n  password "
                                          "\\(generated, not stored anywhere else\\): ([A-Za-z0-9]{24})\n")))
      << out.out;
  EXPECT_TRUE(signs_in(w.where, "a@x.org", m[1].str()));
  EXPECT_FALSE(signs_in(w.where, "a@x.org", "otherPassword"));
  const auto row = account(w.where, "a@x.org");
  EXPECT_EQ(row["name"], "a");
  EXPECT_EQ(row["is_admin"], false);
  // The id reads bare, so the signed-in subject is "user:" and the id.
  EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), std::regex("user:u[a-z0-9]{19}"))) << row.dump();

  // A second account with the address is refused in words that say so.
  auto again = w.kavro({"user-add", "--email", "a@x.org"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error: creating user a@x.org\n\nCaused by:\n    an account with the address a@x.org exists already\n");
}

// The account is the root's own, bound to its lifetime, so admission finds
// its projection and, for a member, the root's principal of that subject;
// an administrator stays one. Two people with the same local part get two
// homes.
TEST(UserAdd, TheAccountIsAdmittedToTheRootAsWhatItWasMade) {
  RootWorld w;
  struct Case {
    const char* email;
    bool admin;
    const char* home;
  };
  for (const Case c : {Case{"bo@x.org", false, "bo"}, Case{"bo@y.org", true, "bo-2"}}) {
    SCOPED_TRACE(c.email);
    std::vector<std::string> args{"user-add", "--email", c.email};
    if (c.admin) args.emplace_back("--admin");
    auto out = w.kavro(args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_TRUE(signs_in(w.where, c.email, generated_password(out.out)));
    const auto row = account(w.where, c.email);
    EXPECT_EQ(row["is_admin"], c.admin);
    EXPECT_EQ(row["must_reset_password"], false);
    EXPECT_EQ(row["home_key"], c.home);
    const auto subject = row["id"].get<std::string>();

    auto client = kt::connect_test_client(w.where);
    auto projection = kt::run(session::load_user_projection(client, subject));
    ASSERT_TRUE(projection.has_value()) << projection.error().text();
    ASSERT_TRUE(projection->has_value()) << "no active module projection for " << subject;
    EXPECT_EQ((*projection)->home.module.text(), "root");
    auto principal = kt::run(session::lookup_target_principal(client, subject, (*projection)->home));
    ASSERT_TRUE(principal.has_value()) << principal.error().text();
    EXPECT_EQ(*principal, subject);
  }
}

// The home folders on disk: each folder below users/ that holds the README
// the account's creation wrote.
std::set<std::string> homes_on_disk(const stdfs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(root / "users", ec)) {
    if (entry.is_directory() && stdfs::is_regular_file(entry.path() / "README.md")) {
      out.insert(entry.path().filename().string());
    }
  }
  return out;
}

// A deleted account's home stays on disk, so a new account of that name
// gets the next free key and leaves the earlier files as they are; a name
// of symbols or marks alone gives no key, and the address gives it.
TEST(UserAdd, HomesADeletedAccountLeftAndNamesWithoutLettersGetKeysOfTheirOwn) {
  RootWorld w;
  const auto add = [&](const std::string& email, const std::string& name) {
    auto out = w.kavro({"user-add", "--email", email, "--name", name, "--password", "long-password-1"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return account(w.where, email)["home_key"];
  };
  ASSERT_EQ(add("ann@x.org", "Ann"), "ann");
  kt::expect_ok(kt::root_sql(w.where, "DELETE user WHERE email = 'ann@x.org';"));
  ASSERT_TRUE(stdfs::is_regular_file(w.root / "users/ann/README.md"));
  const auto left = kt::read_file(w.root / "users/ann/README.md");
  EXPECT_EQ(add("ann.again@x.org", "Ann"), "ann-2");
  EXPECT_EQ(kt::read_file(w.root / "users/ann/README.md"), left);
  EXPECT_NE(kt::read_file(w.root / "users/ann-2/README.md").find("ann.again@x.org"), std::string::npos);

  struct Case {
    const char* email;
    const char* name;
    const char* home;
  };
  for (const Case c : {Case{"star.gazer@x.org", "\u2605", "star-gazer"}, Case{"dots@x.org", "\u2026", "dots"},
                       Case{"dash@x.org", "---", "dash"}, Case{"tatweel@x.org", "\u0640", "tatweel"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add(c.email, c.name), c.home);
    EXPECT_TRUE(stdfs::is_regular_file(w.root / "users" / c.home / "README.md"));
  }
}

// Whatever statement form writes an account, by the person, an
// administrator or a system session, the home key and its folder on disk
// stay where they are unless the statement names a new key: a rename or a
// change of another field moves nothing. The accounts are user-add's, over
// the registry form of the account table, as in a local stack's root.
TEST(UserAdd, AWriteOfOtherFieldsLeavesTheHomeKeyAndItsFolder) {
  RootWorld w;
  const std::string password = "long-password-1";
  std::map<std::string, std::string> ids;
  for (const auto& [email, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"admin@x.org", {"--admin"}}, {"alice@x.org", {"--name", "Alice"}}, {"bob@x.org", {"--name", "Bob"}}}) {
    std::vector<std::string> args{"user-add", "--email", email, "--password", password};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = w.kavro(args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    ids[email.substr(0, email.find('@'))] = account(w.where, email)["id"].get<std::string>();
  }
  ASSERT_EQ(homes_on_disk(w.root), (std::set<std::string>{"admin", "alice", "bob"}));
  std::map<std::string, std::string> tokens;
  for (const auto* who : {"admin", "alice"}) {
    auto token = kt::record_signin(w.where, "user", {{"email", std::string(who) + "@x.org"}, {"password", password}});
    ASSERT_TRUE(token) << who;
    tokens[who] = *token;
  }

  enum class Outcome { kWrites, kEither };
  struct Case {
    const char* by;       // "alice" (the person herself), "admin" or "root"
    const char* account;  // "alice" or "bob"
    std::string sql;      // {id} is the account's record id
    const char* key;      // the home key afterwards
    Outcome outcome = Outcome::kWrites;
    std::string effect = "true";  // true afterwards, read as root on the account
  };
  const std::string person_fields =
      "email: 'alice@x.org', name: 'Alice', is_admin: false, enabled: true, must_reset_password: false, "
      "kind: 'person'";
  const std::string bob_fields =
      "email: 'bob@x.org', is_admin: false, enabled: true, must_reset_password: false, kind: 'person'";
  const std::vector<Case> cases = {
      // The person's own writes: fields she may not change are dropped, and
      // none of them moves her home.
      {"alice", "alice", "UPDATE {id} MERGE { timezone: 'Europe/Paris' }", "alice"},
      {"alice", "alice", "UPDATE {id} MERGE { avatar: NONE }", "alice"},
      {"alice", "alice", "UPDATE {id} MERGE { name: 'Bob B' }", "alice", Outcome::kWrites, "name = 'Alice'"},
      {"alice", "alice", "UPDATE {id} SET avatar = NONE", "alice"},
      {"alice", "alice", "UPDATE {id} PATCH [{ op: 'replace', path: '/timezone', value: 'UTC' }]", "alice"},
      {"alice", "alice", "UPSERT {id} SET avatar = NONE", "alice"},
      {"alice", "alice", "UPSERT {id} MERGE { avatar: NONE }", "alice"},
      {"alice", "alice", "UPDATE {id} CONTENT { " + person_fields + " }", "alice"},
      {"alice", "alice", "UPDATE {id} MERGE { home_key: NONE }", "alice"},
      // She may create no account, so the row the engine builds first for
      // an insert is refused or dropped; either way nothing moves.
      {"alice", "alice", "INSERT INTO user { id: {id}, " + person_fields + " } ON DUPLICATE KEY UPDATE avatar = NONE",
       "alice", Outcome::kEither},
      // Naming a new key moves the home, in each form.
      {"alice", "alice", "UPDATE {id} MERGE { home_key: 'alice-m' }", "alice-m"},
      {"alice", "alice", "UPDATE {id} PATCH [{ op: 'replace', path: '/home_key', value: 'alice-p' }]", "alice-p"},
      {"alice", "alice", "UPSERT {id} SET home_key = 'alice-u'", "alice-u"},
      {"alice", "alice", "UPDATE {id} SET home_key = 'alice'", "alice"},
      // An administrator's writes of another account: a rename keeps the key.
      {"admin", "bob", "UPDATE {id} SET name = 'Bobby'", "bob", Outcome::kWrites, "name = 'Bobby'"},
      {"admin", "bob", "UPDATE {id} MERGE { name: 'Bob B' }", "bob", Outcome::kWrites, "name = 'Bob B'"},
      {"admin", "bob", "UPDATE {id} MERGE { timezone: 'Europe/Paris' }", "bob", Outcome::kWrites,
       "timezone = 'Europe/Paris'"},
      {"admin", "bob", "UPDATE {id} PATCH [{ op: 'replace', path: '/timezone', value: 'UTC' }]", "bob",
       Outcome::kWrites, "timezone = 'UTC'"},
      {"admin", "bob", "UPSERT {id} SET timezone = 'Asia/Tokyo'", "bob", Outcome::kWrites, "timezone = 'Asia/Tokyo'"},
      {"admin", "bob", "UPSERT {id} MERGE { timezone: 'UTC' }", "bob", Outcome::kWrites, "timezone = 'UTC'"},
      {"admin", "bob", "UPDATE {id} CONTENT { name: 'Robert', " + bob_fields + " }", "bob", Outcome::kWrites,
       "name = 'Robert'"},
      {"admin", "bob",
       "INSERT INTO user { id: {id}, name: 'Zed', email: 'zed@x.org', password_hash: 'x' } "
       "ON DUPLICATE KEY UPDATE timezone = 'Europe/Oslo'",
       "bob", Outcome::kWrites, "timezone = 'Europe/Oslo' AND email = 'bob@x.org'"},
      {"admin", "bob", "UPDATE {id} SET home_key = 'bob-a'", "bob-a"},
      {"admin", "bob", "UPDATE {id} MERGE { home_key: 'bob' }", "bob"},
      // A system session's writes, as placement and the tools make them.
      {"root", "bob", "UPDATE {id} MERGE { name: 'Bob C' }", "bob", Outcome::kWrites, "name = 'Bob C'"},
      {"root", "bob", "UPSERT {id} SET timezone = 'UTC'", "bob", Outcome::kWrites, "timezone = 'UTC'"},
      {"root", "bob", "UPDATE {id} PATCH [{ op: 'replace', path: '/timezone', value: 'Europe/Oslo' }]", "bob",
       Outcome::kWrites, "timezone = 'Europe/Oslo'"},
  };
  std::map<std::string, std::string> keys{{"admin", "admin"}, {"alice", "alice"}, {"bob", "bob"}};
  for (const auto& c : cases) {
    const auto id = ids.at(c.account);
    auto sql = c.sql;
    sql.replace(sql.find("{id}"), 4, id);
    SCOPED_TRACE(std::string(c.by) + ": " + sql);
    nlohmann::json answer;
    if (std::string_view(c.by) == "root") {
      answer = kt::root_sql(w.where, sql + ";");
    } else {
      const auto as = kt::token_sql(w.where, tokens.at(c.by), sql + ";");
      ASSERT_EQ(as.status, 200) << as.body.dump();
      answer = as.body;
    }
    const bool wrote = answer.is_array() && answer.size() == 1 && answer[0].value("status", "") == "OK";
    if (c.outcome == Outcome::kWrites) {
      EXPECT_TRUE(wrote) << answer.dump();
    }
    keys[c.account] = c.key;
    const auto row = kt::expect_ok(
        kt::root_sql(w.where, fmt::format("SELECT home_key, {} AS effect FROM ONLY {};", c.effect, id)))[0];
    EXPECT_EQ(row["home_key"], c.key);
    EXPECT_EQ(row["effect"], true) << c.effect << ": " << row.dump();
    std::set<std::string> want;
    for (const auto& [who, key] : keys) want.insert(key);
    EXPECT_EQ(homes_on_disk(w.root), want);
  }
}

TEST(UserAdd, RefusesWithoutAPlacedRoot) {
  CliWorld w;
  stdfs::create_directories(w.root);
  kt::load_kernel(w.where, w.root);
  auto out = w.kavro({"user-add", "--email", "a@x.org"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("the root module is not placed in this database"), std::string::npos) << out.err;
  EXPECT_EQ(account(w.where, "a@x.org"), nlohmann::json());
}

TEST(UserAdd, NamesAndPasswordsWithQuotesAndBackslashesAreStoredExactly) {
  RootWorld w;
  const std::string name = R"(O"Brien \ 'x' \")";
  const std::string password = R"( pa"ss\ )";
  auto out = w.kavro({"user-add", "--email", "ÉVA@X.ORG", "--name", name, "--admin", "--password", password});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "User created.\n  email: éva@x.org\n  is_admin: true\n  password: <as supplied>\n");
  EXPECT_TRUE(signs_in(w.where, "éva@x.org", password));
  const auto row = account(w.where, "éva@x.org");
  EXPECT_EQ(row["name"], name);
  EXPECT_EQ(row["is_admin"], true);
}

// The password change demands eight characters; user-add holds to the same
// rule, before any database call.
TEST(UserAdd, RefusesAPasswordShorterThanTheSignInRule) {
  CliWorld w;
  w.env = w.environment("http://127.0.0.1:1", "x");
  for (const char* password : {"five5", "seven77", "ééééééé"}) {
    SCOPED_TRACE(password);
    auto out = w.kavro({"user-add", "--email", "a@x.org", "--password", password});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err,
              "Error: the password must have at least 8 characters; leave --password out to have one generated\n");
  }
  // Eight accented letters are eight characters: the database is asked.
  auto out = w.kavro({"user-add", "--email", "a@x.org", "--password", "éééééééé"});
  EXPECT_TRUE(out.err.starts_with("Error: creating user a@x.org")) << out.err;
}

// The password from standard input: one line, its line end dropped.
TEST(UserAdd, APasswordFromStandardInputIsOneLine) {
  RootWorld w;
  struct Case {
    std::string email;
    std::string input;
    std::string password;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lf@x.org", "stdin-Pw-one\n", "stdin-Pw-one", ""},
      {"crlf@x.org", "stdin-Pw-two\r\n", "stdin-Pw-two", ""},
      {"bare@x.org", " spaced  Pw ", " spaced  Pw ", ""},
      {"empty@x.org", "", "", "no password on standard input"},
      {"blank@x.org", "\n", "", "no password on standard input"},
      {"two@x.org", "first\nsecond\n", "", "the password on standard input must be one line"},
      {"long@x.org", std::string(4097, 'p'), "", "the password on standard input is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    proc::Command command;
    command.program = KAVRO_CLI_PROGRAM;
    command.args = {"user-add", "--email", c.email, "--password-stdin"};
    command.env = w.env;
    command.stdin_data = c.input;
    auto out = proc::run(command);
    ASSERT_TRUE(out);
    if (c.password.empty()) {
      EXPECT_EQ(out->exit_code, 1);
      EXPECT_EQ(out->err, "Error: " + c.error + "\n");
      EXPECT_EQ(
          kt::expect_ok(kt::root_sql(w.where, "SELECT * FROM user WHERE email = " + kt::sql_text(c.email) + ";"))[0]
              .size(),
          0U);
      continue;
    }
    ASSERT_EQ(out->exit_code, 0) << out->err;
    EXPECT_EQ(out->out, "User created.\n  email: " + c.email + "\n  is_admin: false\n  password: <as supplied>\n");
    EXPECT_TRUE(signs_in(w.where, c.email, c.password));
  }
  // One way of giving a password at a time.
  auto both = w.kavro({"user-add", "--email", "both@x.org", "--password", "p", "--password-stdin"});
  EXPECT_NE(both.exit_code, 0);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

// On a terminal the password is asked for twice and never echoed.
TEST(UserAdd, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
  RootWorld w;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  proc::Command command;
  command.program = KAVRO_CLI_PROGRAM;
  command.args = {"user-add", "--email", "tty@x.org", "--password-stdin"};
  command.env = w.env;
  auto pid = proc::detail::spawn(command, {terminal, terminal, err_pipe[1]});
  ::close(terminal);
  ::close(err_pipe[1]);
  ASSERT_TRUE(pid) << pid.error().detail;

  std::string err;
  std::string screen;
  // Reads both until `want` is on standard error (or 180 s have passed).
  const auto until = [&](std::string_view want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (err.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      char buffer[4096];
      if ((fds[1].revents & POLLIN) != 0) {
        const auto n = ::read(master, buffer, sizeof buffer);
        if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
      }
      if (fds[0].revents != 0) {
        const auto n = ::read(err_pipe[0], buffer, sizeof buffer);
        if (n <= 0) return false;
        err.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return err.find(want) != std::string::npos;
  };
  const std::string typed = "typed-on-the-terminal-Qw";
  ASSERT_TRUE(until("Password: ")) << err;
  ASSERT_EQ(::write(master, (typed + "\n").data(), typed.size() + 1), static_cast<ssize_t>(typed.size() + 1));
  ASSERT_TRUE(until("Repeat password: ")) << err;
  ASSERT_EQ(::write(master, (typed + "\n").data(), typed.size() + 1), static_cast<ssize_t>(typed.size() + 1));
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  until("\x01never");
  ::close(err_pipe[0]);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(screen.find("User created."), std::string::npos) << screen;
  EXPECT_EQ(screen.find(typed), std::string::npos) << screen;
  EXPECT_EQ(err.find(typed), std::string::npos) << err;
  EXPECT_TRUE(signs_in(w.where, "tty@x.org", typed));
}

TEST(UserAdd, RefusesAnAddressWithoutAtBeforeAnyDatabaseCall) {
  CliWorld w;
  w.env = w.environment("http://127.0.0.1:1", "x");
  for (const char* email : {"x", "   "}) {
    auto out = w.kavro({"user-add", "--email", email});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, "Error: email must be a non-empty address containing '@'\n");
  }
}

TEST(UserAddPieces, NormalisingAndNaming) {
  EXPECT_EQ(user::normalise_email(" A@X.org\t"), "a@x.org");
  EXPECT_EQ(user::normalise_email("ΣΑΣ@X"), "σας@x");  // word-final sigma
  EXPECT_EQ(user::normalise_email("@x"), "@x");
  EXPECT_EQ(user::normalise_email("ab"), std::nullopt);
  EXPECT_EQ(user::display_name(std::nullopt, "@x"), "");
  EXPECT_EQ(user::display_name(std::string("   "), "bo@x"), "bo");
  EXPECT_EQ(user::display_name(std::string(" Bo "), "bo@x"), "Bo");
}

TEST(UserAddPieces, GeneratedIdsBeginWithALetter) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = user::generate_user_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("u[a-z0-9]{19}"))) << id;
    seen += id.substr(1);
  }
  for (const char c : std::string_view("az09")) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(UserAddPieces, GeneratedPasswordsUseTheWholeAlphabet) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const auto p = user::generate_password();
    ASSERT_EQ(p.size(), 24U);
    ASSERT_TRUE(std::regex_match(p, std::regex("[A-Za-z0-9]{24}"))) << p;
    seen += p;
  }
  for (const char c : std::string_view("AZaz09")) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace kavro::cli::test
