#pragma once
// Shared fixture of the kernel schema tests: a fresh module database with the
// kernel loaded over a private module root, the five kinds of principal the
// permission clauses tell apart, and a table-driven permission matrix runner.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::test {

// The principals the kernel's permission clauses distinguish.
enum class Role { kAdmin, kPerson, kAgent, kWriter, kDisabled };
inline constexpr std::array kAllRoles{Role::kAdmin, Role::kPerson, Role::kAgent, Role::kWriter, Role::kDisabled};
std::string_view role_name(Role role);

// A signed-in session: its bearer token and the record it is signed in as.
struct Principal {
  std::string token;
  std::string id;  // "user:admin", "module_service:dedidiv", ...
};

// What a new account is made of; created by a system (root) session, the way
// placement and administrators' tools do.
struct NewUser {
  std::string key;  // record key: the account is user:<key>
  std::string email;
  std::string password;
  std::string kind = "person";
  bool is_admin = false;
  bool enabled = true;
  std::optional<std::string> name;
  std::optional<std::string> home_key;
};

// Public helpers, so free functions such as run_permission_matrix can drive
// the fixture.
class KernelTest : public ::testing::Test {
 public:
  void SetUp() override;

  [[nodiscard]] const TestDatabase& db() const { return db_; }
  [[nodiscard]] const std::filesystem::path& module_root() const { return root_.path(); }

  // Runs SurrealQL as root; fails the test (throws) when a statement fails.
  // Returns the results of all statements.
  nlohmann::json root(std::string_view sql);
  // Runs SurrealQL as root and returns the raw statement array.
  nlohmann::json root_raw(std::string_view sql);
  // The result of the last statement, run as root.
  nlohmann::json root_value(std::string_view sql);

  // Runs SurrealQL in a principal's session: HTTP status and statement array.
  SqlAnswer as(const Principal& who, std::string_view sql);
  // The same, failing the test when the request or a statement fails; the
  // result of the last statement.
  nlohmann::json as_value(const Principal& who, std::string_view sql);
  // The error text of the first failed statement ("" when all succeeded, the
  // body's text when the request itself was refused).
  static std::string first_error(const SqlAnswer& answer);

  // Creates an account as root and returns its record id ("user:<key>").
  std::string create_user(const NewUser& user);
  // POST /signin with `body` as given ({NS, DB, AC, ...}): status and body.
  SqlAnswer signin_answer(const nlohmann::json& body);
  // Signs in through the `user` access; nullopt when refused.
  std::optional<std::string> sign_in(std::string_view email, std::string_view password);
  // Creates the account (as root) and signs it in; fails the test if refused.
  Principal create_and_sign_in(const NewUser& user);

  // The five principals, made on first use and kept for the test:
  //   admin     user:admin, is_admin, kind person, password "admin-password"
  //   person    user:person, kind person (home key "person")
  //   agent     user:agent, kind agent
  //   writer    the module's projection writer: module_service:dedidiv, bound
  //             to this namespace and database, signed in through a record
  //             grant and a refresh sign-in
  //   disabled  user:disabled: signed in while enabled, then disabled as root,
  //             so its token is a live session of a now disabled account
  const Principal& admin();
  const Principal& person();
  const Principal& agent();
  const Principal& writer();
  const Principal& disabled();
  const Principal& principal(Role role);

  // Mints a record grant for `record` on `access` as root and signs in with
  // its refresh key; nullopt when the sign-in is refused.
  std::optional<Principal> grant_sign_in(std::string_view access, std::string_view record);

 private:
  TestDatabase db_;
  TempDir root_;
  std::map<Role, Principal> principals_;
};

// Password of the standard principals: "<role>-password".
std::string standard_password(Role role);

// ---- Permission matrix ----------------------------------------------------
//
// One row per kernel table. Each operation has a probe made of up to three
// SurrealQL texts, in which "{r}" is replaced by a tag unique to the role and
// operation (so rows of different probes never meet), "{me}" by the record
// id of the probing principal and "{pw}" by its password (standard_password):
//   seed   run as root before the probe (creates the rows the probe touches);
//   probe  run as the role;
//   check  run as root after the probe; its last statement returns true when
//          the probe took effect. Without a check (selects), the probe is
//          allowed when its last statement succeeded with a non-empty result.
// `expect` holds one text per role, in kAllRoles order, naming the operations
// that role is allowed: letters "s", "c", "u", "d" (e.g. "su"); "" = none.
struct OpProbe {
  std::string_view seed;
  std::string_view probe;
  std::string_view check;
};

struct TableMatrixRow {
  std::string_view table;
  OpProbe select, create, update, remove;
  std::array<std::string_view, 5> expect;  // admin, person, agent, writer, disabled
};

// Runs every row for every role and reports each mismatch with the table,
// role and operation. Call from a KernelTest body.
void run_permission_matrix(KernelTest& fixture, const std::vector<TableMatrixRow>& rows);

}  // namespace kavro::test
