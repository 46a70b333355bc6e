/*
 * Builds a tree of three modules, each with a database and a folder, once per process, and gives
 * the admission tests the means to work on it. A test adds its accounts, runs an admission, then
 * looks at the outcome through value_in() for rows and on_disk() or kid_file() for files. Helpers
 * that need the shared world fetch it through admission_world(), so the first of them to run
 * builds it. The clock and the hooked steps at the end are passed into an admission to control its
 * waiting and to make chosen steps fail.
 */
#include "admission_world.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "db_client_fixture.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

void define_database(const TestDatabase& where) { define_strict_database(where); }

// Must not call a helper that goes through admission_world(): that would enter the static's
// initialisation again while it is still running, which is undefined behaviour. value_in() and
// folder_of() are fine here, as they work on what they are given.
AdmissionWorld build() {
  static TempDir base;
  AdmissionWorld w;
  w.root_dir = base.path() / "root";
  w.registry = TestDatabase{"root", w.stage};
  w.kid = TestDatabase{"kid", w.stage};
  w.grand = TestDatabase{"grand", w.stage};
  // Grand's folder is the deepest, at root/modules/kid/modules/grand, so this one call creates the
  // folders of all three modules.
  std::filesystem::create_directories(w.folder_of(w.grand));

  for (const auto* module : {&w.registry, &w.kid, &w.grand}) {
    define_database(*module);
    load_kernel(*module, w.folder_of(*module));
  }
  // The registry's form of the account table carries the home module.
  for (const auto& statement : root_sql(w.registry, std::string(kernel::KERNEL_REGISTRY_TEXTS[2]))) {
    if (statement.value("status", "") == "OK") continue;
    const auto text = statement.value("result", "");
    // A definition the kernel already made fails with "already exists" and is passed over; another
    // failure ends the build.
    if (text.find("already exists") == std::string::npos) throw std::runtime_error("registry user form: " + text);
  }
  // The parent links have to agree with folder_of(): grand's parent is kid, so its folder lies
  // inside kid's.
  expect_ok(root_sql(w.registry, R"(
    CREATE module:root SET name = 'Root', key = 'root';
    CREATE module:kid SET name = 'Kid', key = 'kid', parent = module:root;
    CREATE module:grand SET name = 'Grand', key = 'grand', parent = module:kid;
    CREATE module:other SET name = 'Other', key = 'other', parent = module:root;
  )"));
  w.kid_incarnation = value_in(w.registry, "RETURN <string>module:kid.incarnation;").get<std::string>();
  w.grand_incarnation = value_in(w.registry, "RETURN <string>module:grand.incarnation;").get<std::string>();
  w.settings = test_env_config(w.registry, w.root_dir.string());
  w.root_client = connect_test_client(w.registry, w.root_dir.string());
  w.kid_client = connect_test_client(w.kid, w.root_dir.string());
  return w;
}

}  // namespace

// Goes by the namespace alone. A module named off, added under the root, gets root/modules/off;
// one added deeper in the tree would need a branch of its own, as grand has.
std::filesystem::path AdmissionWorld::folder_of(const TestDatabase& module) const {
  if (module.ns == "kid") return root_dir / "modules" / "kid";
  if (module.ns == "grand") return root_dir / "modules" / "kid" / "modules" / "grand";
  if (module.ns == registry.ns) return root_dir;
  // A further child of the root that a test adds.
  return root_dir / "modules" / module.ns;
}

const AdmissionWorld& admission_world() {
  static const AdmissionWorld world = build();
  return world;
}

// The id and the home go into the statement unquoted, so they need a spelling SurrealQL accepts
// bare: rm_ray works, while a hyphen would be read as a minus. The name is passed through
// sql_text().
void make_root_user(std::string_view id, std::string_view name, bool is_admin, std::string_view home) {
  expect_ok(
      root_sql(admission_world().registry,
               "CREATE user:" + std::string(id) + " SET name = " + sql_text(name) +
                   ", email = " + sql_text(std::string(id) + "@example.org") + ", password_hash = 'x', is_admin = " +
                   (is_admin ? "true" : "false") + ", home_module = module:" + std::string(home) +
                   // What the root's own account event stamps on a signed-in creation.
                   ", root_subject = 'user:" + std::string(id) + "', module_incarnation = module:root.incarnation;"));
}

// The extra text is appended straight after the last assignment, so it must start with a comma, as
// in ", enabled = false".
void make_local_user(const TestDatabase& module, std::string_view id, std::string_view name, bool is_admin,
                     std::string_view extra) {
  // Names repeat across tests; homes must not.
  std::string home;
  // A caller that sets its own home_key in the extra text keeps it. Otherwise the key comes from
  // the id and not the name: rm_kim gives local-rm-kim.
  if (extra.find("home_key") == std::string_view::npos) {
    std::string key(id);
    std::replace(key.begin(), key.end(), '_', '-');
    home = ", home_key = " + sql_text("local-" + key);
  }
  expect_ok(root_sql(module, "CREATE user:" + std::string(id) + " SET name = " + sql_text(name) +
                                 ", email = " + sql_text(std::string(id) + "@example.org") +
                                 ", password_hash = 'x', is_admin = " + (is_admin ? "true" : "false") + home +
                                 std::string(extra) + ";"));
}

nlohmann::json value_in(const TestDatabase& where, std::string_view sql) {
  // With several statements, only the value of the last one is returned.
  return expect_ok(root_sql(where, sql)).back();
}

bool on_disk(const TestDatabase& module, std::string_view path) {
  std::error_code ec;
  // symlink_status() does not follow a final link, so a dangling one still counts as present. With
  // the error code, a path that is missing or can't be read gives false and does not throw.
  return std::filesystem::exists(std::filesystem::symlink_status(admission_world().folder_of(module) / path, ec));
}

void put_on_disk(const TestDatabase& module, std::string_view path, std::string_view text) {
  const auto full = admission_world().folder_of(module) / path;
  // An ofstream creates no folders, so the parents have to exist before it opens the file.
  std::filesystem::create_directories(full.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the function returns.
  std::ofstream(full) << text;
}

bool kid_file(std::string_view key) {
  // Asks the database's bucket, not the disk. The key is put between quotes as it stands, so it
  // must not hold a quote itself.
  return value_in(admission_world().kid, fmt::format("RETURN file::exists(type::file('repo', '{}'));", key))
      .get<bool>();
}

std::string grand_link(std::string_view id) {
  return fmt::format("grand@{}/user:{}", admission_world().grand_incarnation, id);
}

// Returns without waiting, so a test that goes through many retries takes no real time, and the
// recorded pauses show the waits in order.
boost::asio::awaitable<void> FakeAdmissionClock::pause(async::Clock::duration d) {
  pauses.push_back(d);
  now_ += d;
  co_return;
}

boost::asio::awaitable<std::expected<session::SessionGrant, error::LibError>> HookedSteps::grant(
    const db::DbClient& target, std::string_view subject) {
  // Counted before the hook runs, so the number includes attempts made to fail.
  ++grants;
  if (fail_grant) {
    // A hook that returns nothing lets the call go on to the real step, so a test can fail the
    // first attempt and let the next succeed.
    if (auto failure = fail_grant()) co_return std::unexpected(std::move(*failure));
  }
  co_return co_await DatabaseCredentialSteps::grant(target, subject);
}

boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>> HookedSteps::attest(
    db::DbClient client, session::SessionExpectation expectation, session::AttestationCheck kind) {
  // Runs ahead of the failure hook, so one test can use both: change the new account's
  // root_subject first, then force the failure, and the removal that follows is refused.
  if (before_attest) before_attest();
  if (fail_attest) {
    if (auto failure = fail_attest()) co_return std::unexpected(std::move(*failure));
  }
  co_return co_await DatabaseCredentialSteps::attest(std::move(client), std::move(expectation), kind);
}

boost::asio::awaitable<std::expected<void, module::ModuleSubstrateError>> HookedSteps::revalidate(
    const session::RevalidationInput& input) {
  if (fail_revalidate) {
    // On a forced failure the real revalidation is not run at all.
    if (auto failure = fail_revalidate()) co_return std::unexpected(std::move(*failure));
  }
  co_return co_await DatabaseCredentialSteps::revalidate(input);
}

boost::asio::awaitable<session::CredentialSteps::Provisioned> HookedSteps::provision(const db::DbClient& target,
                                                                                     std::string_view user,
                                                                                     std::string_view subject,
                                                                                     std::string_view incarnation,
                                                                                     const json::Value& profile) {
  // Names CredentialSteps and not the direct base, unlike the three overrides above. Changing it
  // to match them would let grants be made without passing through grant(), where they are counted
  // and can be failed.
  co_return co_await CredentialSteps::provision(target, user, subject, incarnation, profile);
}

}  // namespace kavro::test
