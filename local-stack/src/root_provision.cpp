/*
 * Talks to SurrealDB through coroutines to test for, build and refresh the root module's database,
 * and copies template files into the module root on disk. The provisioning path checks its inputs,
 * reads the schema files, defines the namespace and database from a handle that names neither,
 * then reconnects to the named database to apply schema texts and create rows. The account row is
 * created last, and the check for a finished provisioning asks for that row together with
 * module:root, so a run that stopped earlier still reads as unfinished. Refreshing the accounts
 * reuses the same registry text and the same statement runner as provisioning. Failures come back
 * as error values, mostly prefixed with the step that failed.
 */
#include "root_provision.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "fs/dir_fd.hpp"
#include "fs/directory_chain.hpp"
#include "db/query.hpp"
#include "db/restore_missing.hpp"
#include "db/transport.hpp"
#include "json/reader.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel/kernel_source.hpp"
#include "module/module_address.hpp"

namespace kavro::local_stack {
namespace {

namespace fs = std::filesystem;
using error::LibError;

// The DEFINE NAMESPACE text in provision_root spells this name out literally, so the two have to
// change together.
constexpr std::string_view kRootNamespace = "root";
// The registry's form of the account table, as the registry texts number it.
constexpr std::size_t kRegistryUserSlot = 2;

// True when the path can stand between quotes in a statement without ending the literal or
// starting an escape. An empty path passes here; the caller tests for that itself.
bool fits_a_string_literal(std::string_view path) {
  return std::ranges::none_of(path, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. With
    // the cast, the UTF-8 bytes 0xC3 0xBC compare as 195 and 188 and are accepted.
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

// Runs a schema text as root; every statement must succeed. A text of
// comments only runs nothing. With `existing_ok`, a definition that already
// exists is let pass: the registry's account text keeps the kernel's own
// definition where it says DEFINE without OVERWRITE.
boost::asio::awaitable<std::expected<void, LibError>> run_schema_text(const db::DbClient& client,
                                                                     std::string_view text, bool existing_ok) {
  // A named local, so the empty variable set lives in the coroutine frame until the answer has
  // arrived.
  const db::Variables none;
  auto sent = db::send_query(client, text, none);
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // This status covers the request as a whole; a statement can still fail inside a 200 answer,
  // which the loop below looks for.
  if (answer->status != 200) co_return std::unexpected(LibError::db(fmt::format("SurrealDB HTTP {}: {}", answer->status, answer->body)));
  auto doc = json::read(answer->body);
  if (!doc || !doc->is_array()) co_return std::unexpected(LibError::db("unexpected answer: " + answer->body));
  // The answer holds one entry per statement. An empty array skips the loop and counts as success,
  // which is how a text of comments passes.
  for (const auto& statement : doc->items()) {
    const auto* status = statement.find("status");
    if (status != nullptr && status->as_string() == "OK") continue;
    const auto* result = statement.find("result");
    // A failed statement carries its message as a string in "result"; without one, the whole body
    // becomes the error text.
    const std::string why = result != nullptr && result->is_string() ? result->as_string() : answer->body;
    if (!existing_ok || why.find("already exists") == std::string::npos) co_return std::unexpected(LibError::db(why));
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace

// The comparison ignores letter case, so a default address typed in capitals still gives "Admin".
// The part returned otherwise keeps its original case, and a text without "@" comes back whole.
std::string admin_name_for(const std::string& email) {
  auto lower = email;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == kDefaultAdminEmail) return "Admin";
  return email.substr(0, email.find('@'));
}

// Asks in three steps, each only after the one before said yes: is the namespace listed, is the
// database listed, do both records exist. The connection that names the database is opened only
// after the first two, so asking never creates anything.
boost::asio::awaitable<std::expected<bool, LibError>> root_provisioned(const config::EnvConfig& config,
                                                                     const RootAdmin& admin) {
  // The id is formatted into the query text further down, not bound, so it has to pass this check
  // first.
  if (!module::check_record_id_token(admin.id, "root admin id")) {
    co_return std::unexpected(LibError::config("root admin id must be a bare alphanumeric/underscore identifier"));
  }
  // Asked from the root, with no namespace or database named: a request
  // naming a database that does not exist would create it, not strict
  // (naming only the namespace creates its default database "main").
  const auto at_root = db::with_namespace_database(config, "", "");
  auto connecting_root = db::connect_database(at_root);
  auto system = co_await std::move(connecting_root);
  if (!system) co_return std::unexpected(std::move(system.error()));
  // The lambda captures nothing and takes its arguments by value, so they live in its own
  // coroutine frame while it is suspended.
  auto holds = [](db::DbClient client, std::string statements, std::string member,
                  std::string name) -> boost::asio::awaitable<std::expected<bool, LibError>> {
    auto asking = db::query_statements(db::QueryBindings(client, std::move(statements)));
    auto info = co_await std::move(asking);
    if (!info) co_return std::unexpected(std::move(info.error()));
    // Only the last result matters: the namespace query sends USE before INFO, and the INFO answer
    // comes second. The names sought are the keys of the member object.
    const auto* names = info->empty() ? nullptr : info->back().find(member);
    co_return names != nullptr && names->find(name) != nullptr;
  };
  auto asking_root = holds(*system, "INFO FOR ROOT;", "namespaces", config.surreal_namespace);
  auto has_namespace = co_await std::move(asking_root);
  // Passes on either the error or the plain false, since both end the question here.
  if (!has_namespace || !*has_namespace) co_return has_namespace;
  auto asking_ns = holds(*system, fmt::format("USE NS {}; INFO FOR NS;", db::escape_backtick_ident(config.surreal_namespace)),
                         "databases", config.surreal_database);
  auto has_database = co_await std::move(asking_ns);
  if (!has_database || !*has_database) co_return has_database;

  auto connecting = db::connect_database(config);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // With the id "admin" the second test reads record::exists(user:admin). One missing record is
  // enough for false.
  auto asking = db::query_statement(db::QueryBindings(
      *client, fmt::format("RETURN record::exists(module:root) AND record::exists(user:{});", admin.id)));
  auto done = co_await std::move(asking);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return done->is_bool() && done->as_bool();
}

// Decides from the access definitions stored in the database, not from a version mark. A database
// without accesses, or whose accesses are not an object, gives false and nothing is written.
boost::asio::awaitable<std::expected<bool, LibError>> upgrade_root_accounts(const config::EnvConfig& config) {
  auto connecting = db::connect_database(config);
  auto root = co_await std::move(connecting);
  if (!root) co_return std::unexpected(LibError::db("connect root: " + root.error().text()));
  auto reading = db::query_statement(db::QueryBindings(*root, "RETURN (INFO FOR DB).accesses;"));
  auto accesses = co_await std::move(reading);
  if (!accesses) co_return std::unexpected(LibError::db("read the record accesses: " + accesses.error().text()));
  bool stale = false;
  if (accesses->is_object()) {
    for (const auto& access : accesses->members()) {
      // A single access whose definition text still holds this DELETE is enough to apply the
      // registry text, which covers them together.
      stale = stale || (access.value.is_string() &&
                        access.value.as_string().find("DELETE token_generation") != std::string::npos);
    }
  }
  if (!stale) co_return false;
  auto registering = run_schema_text(*root, kernel::KERNEL_REGISTRY_TEXTS[kRegistryUserSlot], true);
  auto registry = co_await std::move(registering);
  if (!registry) co_return std::unexpected(LibError::db("registry account table: " + registry.error().text()));
  co_return true;
}

// Input checks and file reading come before the first connection, so a bad setting or an
// unreadable schema leaves the database untouched. After that the order is fixed: database, kernel
// schema, registry text, module and service rows, account.
boost::asio::awaitable<std::expected<void, LibError>> provision_root(const config::EnvConfig& config,
                                                                     const fs::path& schema_dir,
                                                                     const RootAdmin& admin) {
  if (config.surreal_namespace != kRootNamespace) {
    co_return std::unexpected(LibError::config(
        fmt::format("the root module lives in namespace `root`, not `{}`", config.surreal_namespace)));
  }
  auto stage = module::parse_address_token(config.surreal_database, "stage");
  if (!stage) {
    co_return std::unexpected(
        LibError::config(fmt::format("invalid stage `{}`: {}", config.surreal_database, stage.error().text())));
  }
  // A name the parser accepts but returns in another form is refused, so the database defined from
  // the stage and the one config connects to are the same.
  if (*stage != config.surreal_database) {
    co_return std::unexpected(LibError::config(fmt::format("invalid stage `{}`", config.surreal_database)));
  }
  if (!module::check_record_id_token(admin.id, "root admin id")) {
    co_return std::unexpected(LibError::config("root admin id must be a bare alphanumeric/underscore identifier"));
  }
  if (config.module_root.empty() || !fits_a_string_literal(config.module_root)) {
    co_return std::unexpected(LibError::config(
        "MODULE_ROOT must not be empty or hold quotes, backslashes or control characters"));
  }
  auto files = kernel::read_kernel_source(schema_dir, config.module_root);
  if (!files) co_return std::unexpected(std::move(files.error()));

  // Namespace and STRICT database first, from a handle that names neither: a
  // request naming a database that does not exist would create it, not strict.
  const auto at_root = db::with_namespace_database(config, "", "");
  auto connecting = db::connect_database(at_root);
  auto system = co_await std::move(connecting);
  if (!system) co_return std::unexpected(LibError::db("connect root system: " + system.error().text()));
  // IF NOT EXISTS leaves an existing namespace or database as it is, so a repeated run passes
  // here. The stage is quoted as an identifier because a name cannot be a bound value.
  auto defining = db::query_statements(db::QueryBindings(
      *system, fmt::format("DEFINE NAMESPACE IF NOT EXISTS root; USE NS root; DEFINE DATABASE IF NOT EXISTS {} STRICT;",
                           db::escape_backtick_ident(*stage))));
  auto defined = co_await std::move(defining);
  if (!defined) co_return std::unexpected(LibError::db(fmt::format("define stage database `{}`: {}", *stage, defined.error().text())));

  // The new handle uses the full config, which is possible only now that the database has been
  // defined as STRICT.
  auto reconnecting = db::connect_database(config);
  auto root = co_await std::move(reconnecting);
  if (!root) co_return std::unexpected(LibError::db("connect root: " + root.error().text()));
  // Files are applied in the order read_kernel_source returned them, and the first refused
  // statement ends the run with that file's path in the error.
  for (const auto& file : *files) {
    auto applying = run_schema_text(*root, file.text, true);
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(LibError::db(fmt::format("kernel schema {}: {}", file.path, applied.error().text())));
  }
  auto registering = run_schema_text(*root, kernel::KERNEL_REGISTRY_TEXTS[kRegistryUserSlot], true);
  auto registry = co_await std::move(registering);
  if (!registry) co_return std::unexpected(LibError::db("registry account table: " + registry.error().text()));

  // Each step skips what an earlier, interrupted run already made. The
  // engine does not see module:root from the account's record check inside
  // one transaction, so these are separate statements.
  auto placing = db::query_statements(db::QueryBindings(*root, R"(
IF !record::exists(module:root) { CREATE module:root SET name = 'Root', key = 'root' RETURN NONE; };
IF !record::exists(module_service:dedidiv) {
  CREATE module_service:dedidiv SET module_id = 'root', module_incarnation = module:root.incarnation, stage = $stage,
    service = 'DEDIDIV', enabled = true, is_admin = true RETURN NONE;
};)").bind("stage", *stage));
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(LibError::db("place root module: " + placed.error().text()));

  // The account copies module:root's incarnation, so the module row has to exist by now. The
  // password is hashed inside the database, and for the id "admin" the root_subject is
  // "user:admin".
  auto seeding = db::query_statements(
      db::QueryBindings(*root, fmt::format(R"(CREATE user:{} SET name = $name, email = $email,
  password_hash = crypto::argon2::generate($password), is_admin = true, enabled = true, must_reset_password = false,
  home_module = module:root, root_subject = $root_subject, module_incarnation = module:root.incarnation RETURN NONE;)",
                                           admin.id))
          .bind("name", admin.name)
          .bind("email", admin.email)
          .bind("password", admin.password)
          .bind("root_subject", "user:" + admin.id));
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(LibError::db("seed root administrator: " + seeded.error().text()));
  co_return std::expected<void, LibError>{};
}

std::expected<void, std::string> seed_module_files(const fs::path& template_dir, const fs::path& module_root) {
  std::vector<fs::path> files{"system/declaration.json"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(template_dir / "system" / "tools", ec)) {
    // Matches the extension exactly, so ".MD" is passed over, and keeps the path relative so that
    // it serves for both template and module root.
    if (entry.path().extension() == ".md") files.push_back(fs::path("system/tools") / entry.path().filename());
  }
  if (ec) return std::unexpected(fmt::format("list {}: {}", (template_dir / "system/tools").string(), ec.message()));
  // Directory order is unspecified; sorting makes the writing order, and the file named by a first
  // error, the same on each run.
  std::sort(files.begin(), files.end());
  for (const auto& relative : files) {
    std::ifstream in(template_dir / relative, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end of file, so it is reported
    // here instead of being written out empty.
    if (!in.good() && !in.eof()) return std::unexpected(fmt::format("read {}", relative.string()));
    auto folder = ::kavro::fs::open_or_create_path_nofollow(module_root / relative.parent_path(), 0755);
    if (!folder) return std::unexpected(fmt::format("open {}", (module_root / relative.parent_path()).string()));
    auto written = ::kavro::fs::write_new_file_at(*folder, relative.filename().string(), bytes, 0644);
    // A file already there is the module's own: it stays.
    if (!written && written.error().os_error != EEXIST) {
      return std::unexpected(fmt::format("write {}: {}", relative.string(), written.error().text()));
    }
  }
  return {};
}

}  // namespace kavro::local_stack
