/*
 * Turns environment variables into one OAuthConfig in a single pass that returns at the first
 * setting it cannot accept. Reads go through the EnvLookup passed in, so a caller can supply
 * values from somewhere other than the process environment. Later steps use the results of earlier
 * ones: the issuer falls back to the public origin, the app origin is accepted only with a
 * suitable issuer, and the module origin warning depends on the app origin. Settings read through
 * optional_unicode treat bad bytes as unset, while the others stop start-up on them.
 */
#include "auth_server/oauth_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "auth_server/origin_checks.hpp"
#include "config/module_app_origin.hpp"
#include "config/public_origin.hpp"
#include "crypto/sha256.hpp"
#include "error/lib_error.hpp"
#include "log/logger.hpp"
#include "module/app_credential_modules.hpp"
#include "oauth/request_rules.hpp"
#include "text/utf8.hpp"

namespace kavro::auth_server {
namespace {

constexpr std::string_view kConfigTarget = "kavro_mcp::oauth_sse::config";
constexpr std::string_view kNotFound = "environment variable not found";
constexpr std::string_view kNotUnicode = "environment variable was not valid unicode: ";
constexpr std::string_view kPlaceholder = "change-me";
// A secret under this many bytes is too weak to seal tokens with.
constexpr std::size_t kStrongSecretBytes = 32;

// Only an unset variable or one that is not UTF-8 fails; an empty value passes through to the
// caller.
std::expected<std::string, std::string> required_unicode(const EnvLookup& env, const char* name) {
  auto raw = env(name);
  if (!raw) return std::unexpected(std::string(kNotFound));
  if (!text::is_valid_utf8(*raw)) return std::unexpected(std::string(kNotUnicode) + quote_raw_value(*raw));
  return std::move(*raw);
}

// The secret's own bytes never reach an error text: stderr and logs are
// read by more people than the secret is meant for.
std::expected<std::string, std::string> required_secret(const EnvLookup& env, const char* name) {
  auto raw = env(name);
  if (!raw) return std::unexpected(std::string(kNotFound));
  if (!text::is_valid_utf8(*raw))
    return std::unexpected(fmt::format("environment variable {} was not valid unicode", name));
  return std::move(*raw);
}

// A value that is not UTF-8 reads as unset here, so the setting's default applies and start-up
// goes on.
std::optional<std::string> optional_unicode(const EnvLookup& env, const char* name) {
  auto raw = env(name);
  if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

// Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty text gives one empty
// piece. Filtering is left to f.
template <class F>
void for_each_comma_piece(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (true) {
    const auto comma = text.find(',', pos);
    f(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return;
    pos = comma + 1;
  }
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the text behind getenv's pointer may change with a later change of
    // the environment. A variable set to nothing comes back as empty text, not as unset.
    return std::string(v);
  };
}

// Alternates between bytes that are not UTF-8, written as \xNN, and valid runs escaped by
// debug_quote. The bytes a, 0xFF, b come out as "a\xFFb", with one pair of quotes around the
// whole.
std::string quote_raw_value(std::string_view raw) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t start = pos;
    // On failure pos must still have moved past the bad bytes: they are printed from start to pos,
    // and the loop ends only because pos advances.
    if (!text::next_code_point(raw, pos)) {
      for (std::size_t i = start; i < pos; ++i) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[i]));
      continue;
    }
    // The whole valid run at once, escaped as debug texts escape.
    std::size_t end = pos;
    // end moves only after a code point was read, so a failed attempt leaves it at the last valid
    // boundary and the outer loop meets the bad bytes next.
    for (std::size_t next = end; end < raw.size() && text::next_code_point(raw, next); next = end) end = next;
    const auto quoted = error::debug_quote(raw.substr(start, end - start));
    // Drops the quotes debug_quote puts around its text: for the run ab it returns four
    // characters, and the two from index 1 are taken.
    out.append(quoted, 1, quoted.size() - 2);
    pos = end;
  }
  out += '"';
  return out;
}

std::expected<OAuthConfig, std::string> read_oauth_config(const http::ListenAddress& listen, const EnvLookup& env) {
  OAuthConfig cfg;

  auto client_id = required_unicode(env, "MCP_OAUTH_CLIENT_ID");
  if (!client_id) return std::unexpected(client_id.error());
  cfg.client_id = std::move(*client_id);

  auto secret = required_secret(env, "MCP_OAUTH_CLIENT_SECRET");
  if (!secret) return std::unexpected(secret.error());
  // The key that seals client registrations is derived from this secret, so an empty or
  // placeholder value stops start-up.
  if (secret->empty() || *secret == kPlaceholder) {
    return std::unexpected(std::string("MCP_OAUTH_CLIENT_SECRET must be set to a non-placeholder value"));
  }
  cfg.client_secret = std::move(*secret);

  // Four digest bytes, printed as eight hex digits, let an operator see whether two services run
  // with the same secret without the log holding it.
  const auto digest = crypto::sha256(cfg.client_secret);
  log::info(kConfigTarget, "MCP_OAUTH_CLIENT_SECRET fingerprint",
            {{"sha256_prefix", fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3])}});
  // A short secret is reported but accepted. The length counts bytes: 31 warns, 32 does not.
  if (cfg.client_secret.size() < kStrongSecretBytes) {
    log::warn(kConfigTarget,
              "MCP_OAUTH_CLIENT_SECRET is under 32 chars; it now seals all OAuth tokens \xE2\x80\x94 prefer 32+ random "
              "bytes (e.g. `openssl rand -base64 32`)",
              {{"len", std::to_string(cfg.client_secret.size())}});
  }

  // As config::public_origin() reads it, through the same lookup as the rest.
  std::optional<std::string> origin;
  if (auto raw = optional_unicode(env, "KAVRO_PUBLIC_ORIGIN")) origin = config::normalize_origin(*raw);
  // A value that normalize_origin refuses ends up here like an unset one, and the listen address
  // serves as the origin.
  if (origin) {
    cfg.public_origin = std::move(*origin);
  } else {
    cfg.public_origin = "http://" + listen.text();
  }

  auto issuer_text = optional_unicode(env, "MCP_OAUTH_ISSUER");
  // The fallback passes through the same check, so a public origin that is not canonical is
  // reported with an MCP_OAUTH_ISSUER text even when that variable is unset.
  auto issuer = check_issuer_origin(issuer_text ? *issuer_text : cfg.public_origin);
  if (!issuer) return std::unexpected(issuer.error());
  cfg.issuer = std::move(*issuer);

  if (auto hosts_text = optional_unicode(env, "MCP_OAUTH_REDIRECT_ALLOWED_HOSTS")) {
    std::set<std::string> hosts;
    for_each_comma_piece(*hosts_text, [&](std::string_view piece) {
      piece = text::trim_unicode(piece);
      if (!piece.empty()) hosts.insert(oauth::normalize_redirect_host(piece));
    });
    // A list with only blanks and commas leaves the allowlist absent instead of storing an empty
    // set.
    if (!hosts.empty()) cfg.redirect_allowed_hosts = std::move(hosts);
  }

  cfg.tenant_brand = "KAVRO";
  if (auto brand = optional_unicode(env, "KAVRO_TENANT_BRAND")) {
    const auto trimmed = text::trim_unicode(*brand);
    // A blank brand keeps the default set above.
    if (!trimmed.empty()) cfg.tenant_brand = std::string(trimmed);
  }

  if (cfg.redirect_allowed_hosts) {
    log::info(kConfigTarget,
              "MCP_OAUTH_REDIRECT_ALLOWED_HOSTS is set: HTTPS redirect_uri host must match allowlist (HTTP dev "
              "redirect rules unchanged)",
              {{"host_count", std::to_string(cfg.redirect_allowed_hosts->size())}});
  }

  // Read directly instead of through optional_unicode, so that bad bytes stop start-up and do not
  // quietly leave the web app without an origin.
  if (auto raw = env("MCP_APP_ORIGIN")) {
    if (!text::is_valid_utf8(*raw)) return std::unexpected(std::string(kNotUnicode) + quote_raw_value(*raw));
    auto app = check_app_origin(*raw);
    if (!app) return std::unexpected(app.error());
    // Called for its verdict alone: the issuer must be HTTPS or on a loopback host. The text of
    // its failure would name MCP_APP_ORIGIN, so another one is returned.
    if (!check_app_origin(cfg.issuer)) {
      return std::unexpected(
          std::string("remembered web app login requires an HTTPS issuer except for loopback development"));
    }
    cfg.app_origin = std::move(*app);
  }

  // The pattern is checked and kept even when no app origin is set; the warning for a missing
  // pattern needs an app origin.
  if (auto raw = env("KAVRO_MODULE_APP_ORIGIN")) {
    if (!text::is_valid_utf8(*raw) || !config::valid_module_app_origin_pattern(*raw)) {
      return std::unexpected(
          std::string("KAVRO_MODULE_APP_ORIGIN must be an http(s) origin with one {module} in its host"));
    }
    cfg.module_app_origin_pattern = std::move(*raw);
  } else if (cfg.app_origin) {
    log::warn(kConfigTarget,
              "KAVRO_MODULE_APP_ORIGIN is unset: every module's web app shares the one app origin, where a module's "
              "scripts reach the storage, frames and cookies of every other module's app; set it to a pattern with "
              "{module} in its host (http://{module}.localhost:<port> on this machine), and give the web app server "
              "the same",
              {{"app_origin", *cfg.app_origin}});
  }

  if (auto raw = env("MCP_APP_CREDENTIAL_MODULES")) {
    if (!text::is_valid_utf8(*raw)) return std::unexpected(std::string(kNotUnicode) + quote_raw_value(*raw));
    auto modules = module::parse_app_credential_modules(*raw);
    if (!modules) return std::unexpected("invalid web app credential modules: " + modules.error().text());
    cfg.app_credential_modules = std::move(*modules);
  }
  return cfg;
}

}  // namespace kavro::auth_server
