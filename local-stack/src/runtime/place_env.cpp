/*
 * Reads the place's settings from environment variables and builds the config used to reach the
 * root database. Required and optional lookups share one rule: a value of whitespace alone does
 * not count as a value. The namespace is fixed in both the reader and the config builder, whatever
 * the environment says.
 */
#include "runtime/place_env.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "config/unicode_env.hpp"
#include "text/utf8.hpp"

namespace kavro::runtime {
namespace {

constexpr std::string_view kPlaceCustomer = "local-stack";
constexpr std::string_view kUnusedMcpBind = "127.0.0.1:17878";

}  // namespace

// The value comes back untrimmed; trimming serves only the emptiness test, so " x " keeps its
// spaces.
std::expected<std::string, error::ContextError> required_env(std::string_view name) {
  const std::string key(name);
  auto value = config::unicode_env(key.c_str());
  if (!value) {
    // unicode_env gives no value in either case, so the raw lookup tells an unset variable from
    // one with invalid text.
    const char* cause = std::getenv(key.c_str()) == nullptr ? "environment variable not found"
                                                            : "environment variable was not valid unicode";
    return std::unexpected(
        error::ContextError(fmt::format("missing required environment variable {}", name), {std::string(cause)}));
  }
  if (text::trim_unicode(*value).empty()) {
    return std::unexpected(error::ContextError(fmt::format("environment variable {} is empty", name)));
  }
  return std::string(*value);
}

// Unset, blank and invalid text all give nullopt, so callers cannot tell them apart.
std::optional<std::string> optional_env(std::string_view name) {
  const std::string key(name);
  auto value = config::unicode_env(key.c_str());
  if (!value || text::trim_unicode(*value).empty()) return std::nullopt;
  return std::string(*value);
}

// Stops at the first required variable that fails.
std::expected<DatabaseEnv, error::ContextError> read_database_env() {
  DatabaseEnv out;
  auto module_root = required_env("MODULE_ROOT");
  if (!module_root) return std::unexpected(std::move(module_root.error()));
  out.module_root = std::move(*module_root);
  out.placement_dir = std::filesystem::path(out.module_root) / kPlacementDirName;

  if (auto ns = optional_env("SURREAL_NAMESPACE"); ns && *ns != kRootNamespace) {
    std::fputs(fmt::format("note: SURREAL_NAMESPACE={} ignored; the root module's namespace is `root`\n", *ns).c_str(),
               stderr);
  }
  // The pairs point at the fields to fill; they form one list, so the three fields must share a
  // type.
  for (auto [name, field] : {std::pair{"SURREAL_ENDPOINT", &out.endpoint}, std::pair{"SURREAL_USER", &out.user},
                             std::pair{"SURREAL_PASS", &out.password}}) {
    auto value = required_env(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  out.database = optional_env("SURREAL_DATABASE").value_or(std::string(kDefaultDatabase));
  return out;
}

std::optional<std::string> public_surreal_url_from_env() { return optional_env("KAVRO_PUBLIC_SURREAL_URL"); }

// Sets the default database; a caller with another one applies with_database to the result. All
// four parameters are strings, so the compiler will not catch a swapped order.
config::EnvConfig local_env_config(std::string user, std::string password, std::string endpoint,
                                   std::string module_root) {
  config::EnvConfig env;
  env.customer = std::string(kPlaceCustomer);
  env.module_root = std::move(module_root);
  env.surreal_user = std::move(user);
  env.surreal_pass = std::move(password);
  env.surreal_endpoint = std::move(endpoint);
  env.surreal_namespace = std::string(kRootNamespace);
  env.surreal_database = std::string(kDefaultDatabase);
  env.mcp_bind = std::string(kUnusedMcpBind);
  return env;
}

config::EnvConfig with_database(config::EnvConfig env, std::string_view database) {
  env.surreal_database = std::string(database);
  return env;
}

}  // namespace kavro::runtime
