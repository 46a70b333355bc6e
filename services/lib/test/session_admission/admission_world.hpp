#pragma once
// A module tree on the database front, shared by the admission tests
// (loading the kernel is the slow part):
//
//   root ─┬─ kid ── grand        module folders: <root>/modules/kid/modules/grand
//         └─ other               (other has no database)
//
// The registry lives in the root module's database (root/stage). Tests make
// their own callers with distinct ids, so they never meet each other's
// accounts. Also: a clock that moves only when admission pauses, and
// credential steps a test can make fail or interleave with.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "db_front.hpp"
#include "module/module_substrate_error.hpp"
#include "session/admission_retry.hpp"
#include "session/session_credential.hpp"

namespace kavro::test {

struct AdmissionWorld {
  std::string stage = "stage";
  std::filesystem::path root_dir;  // the root module's folder
  TestDatabase registry;           // root/stage
  TestDatabase kid;
  TestDatabase grand;
  config::EnvConfig settings;
  db::DbClient root_client;
  db::DbClient kid_client;  // the service's own client of kid's database
  std::string kid_incarnation;
  std::string grand_incarnation;

  [[nodiscard]] std::filesystem::path folder_of(const TestDatabase& module) const;
};

const AdmissionWorld& admission_world();

// A root account; home module root unless given.
void make_root_user(std::string_view id, std::string_view name, bool is_admin, std::string_view home = "root");
// A local account of `module`'s own database.
void make_local_user(const TestDatabase& module, std::string_view id, std::string_view name, bool is_admin,
                     std::string_view extra = "");

// The statement's value, run as root in `where`; throws when it fails.
nlohmann::json value_in(const TestDatabase& where, std::string_view sql);

// Whether the module's folder holds `path` (a file or folder), and a file put there.
bool on_disk(const TestDatabase& module, std::string_view path);
void put_on_disk(const TestDatabase& module, std::string_view path, std::string_view text);

// Whether kid's database holds the file `key` of its repo bucket.
bool kid_file(std::string_view key);
// The link a grand account made by admission carries: grand@<incarnation>/user:<id>.
std::string grand_link(std::string_view id);

// Time passes only when admission pauses.
class FakeAdmissionClock final : public session::AdmissionClock {
 public:
  async::Clock::time_point now() override { return now_; }
  boost::asio::awaitable<void> pause(async::Clock::duration d) override;

  async::Clock::time_point now_{};
  std::vector<async::Clock::duration> pauses;
};

// The real steps, with places to fail or to act in between.
class HookedSteps : public session::DatabaseCredentialSteps {
 public:
  boost::asio::awaitable<std::expected<session::SessionGrant, error::LibError>> grant(
      const db::DbClient& target, std::string_view subject) override;
  boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>> attest(
      db::DbClient client, session::SessionExpectation expectation, session::AttestationCheck kind) override;
  boost::asio::awaitable<std::expected<void, module::ModuleSubstrateError>> revalidate(
      const session::RevalidationInput& input) override;
  // The principal's script alone, so the grant hooks see every grant.
  boost::asio::awaitable<Provisioned> provision(const db::DbClient& target, std::string_view user,
                                                std::string_view subject, std::string_view incarnation,
                                                const json::Value& profile) override;

  // Each returns the failure of this call, or nothing to go on.
  std::function<std::optional<error::LibError>()> fail_grant;
  std::function<std::optional<module::ModuleSubstrateError>()> fail_attest;
  std::function<std::optional<module::ModuleSubstrateError>()> fail_revalidate;
  // Runs before the attestation, once the grant was redeemed.
  std::function<void()> before_attest;
  int grants = 0;
};

}  // namespace kavro::test
