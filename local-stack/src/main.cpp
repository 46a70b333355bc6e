// kavro_local_provision: provisions the local stack's root module once, until
// the placement program takes this over. Reads the shared configuration
// (SURREAL_NAMESPACE must be "root"); the administrator's address comes from
// KAVRO_ROOT_ADMIN_EMAIL (default admin@kavro.localhost).
//
//   kavro_local_provision <module template folder> <administrator password file>
//
// A database that already records the root module is left alone. Otherwise
// a generated password goes into the file (mode 0600) before the
// administrator is created, and is printed this once.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/base64.hpp"
#include "config/config_loader.hpp"
#include "config/unicode_env.hpp"
#include "crypto/random_bytes.hpp"
#include "fs/atomic_file_write.hpp"
#include "log/logger.hpp"
#include "root_provision.hpp"
#include "text/utf8.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kavro::error::LibError;

int fail(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

// Runs one awaitable to its end on a runtime of its own.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread worker([&io] { io.run(); });
  try {
    auto value = done.get();
    worker.join();
    io.restart();
    return value;
  } catch (...) {
    worker.join();
    io.restart();
    throw;
  }
}

int provision(const fs::path& template_dir, const fs::path& password_file) {
  auto config = kavro::config::load_config();
  if (!config) return fail(config.error().text());
  std::error_code ec;
  fs::create_directories(config->module_root, ec);
  if (ec) return fail("create module root " + config->module_root + ": " + ec.message());

  kavro::local_stack::RootAdmin admin;
  const auto given = kavro::config::unicode_env("KAVRO_ROOT_ADMIN_EMAIL");
  const auto trimmed = given ? kavro::text::trim_unicode(*given) : std::string_view{};
  admin.email = trimmed.empty() ? std::string(kavro::local_stack::kDefaultAdminEmail) : std::string(*given);
  admin.name = kavro::local_stack::admin_name_for(admin.email);

  asio::io_context io;
  auto provisioned = run(io, kavro::local_stack::root_provisioned(*config, admin));
  if (!provisioned) return fail("ask the database for the root module: " + provisioned.error().text());
  if (*provisioned) {
    auto upgraded = run(io, kavro::local_stack::upgrade_root_accounts(*config));
    if (!upgraded) return fail("upgrade the root module's accounts: " + upgraded.error().text());
    if (*upgraded) {
      std::printf("root module already provisioned; its record accesses were brought up to date\n");
    } else {
      std::printf("root module already provisioned; nothing to do\n");
    }
    return 0;
  }

  admin.password = kavro::codec::base64url_encode(kavro::crypto::random_bytes(18));
  // Kept before the account exists, so no run leaves an account whose
  // password nobody has.
  const auto target = fs::absolute(password_file);
  auto written = kavro::fs::write_file_atomic(target.parent_path(), ".admin-password-", target, admin.password + "\n");
  if (!written) return fail("write " + target.string() + ": " + written.error().error.text());

  // The root publishes the template's built-in tool declarations from its
  // first run; later runs leave the module's files to their owners.
  auto seeded = kavro::local_stack::seed_module_files(template_dir, config->module_root);
  if (!seeded) return fail("seed the root module's files: " + seeded.error());
  std::fprintf(stderr, "provisioning the root module in %s/%s: kernel schema, registry, administrator\n",
               config->surreal_namespace.c_str(), config->surreal_database.c_str());
  auto placed = run(io, kavro::local_stack::provision_root(
                            *config, template_dir / "system" / "database" / "schema", admin));
  if (!placed) return fail(placed.error().text());
  std::printf("provisioned the root module; administrator %s\n", admin.email.c_str());
  std::printf("administrator password (shown this once; kept in %s, mode 0600): %s\n", target.c_str(),
              admin.password.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kavro_local_provision <module template folder> <administrator password file>\n");
    return 2;
  }
  auto options = kavro::log::options_from_environment();
  options.fallback = "warn";
  if (auto installed = kavro::log::install(options); !installed) return fail(installed.error());
  try {
    return provision(argv[1], argv[2]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
