/*
 * Vets a connection's credential, its models and the calling module's right to use it, and builds
 * credential entry names and connection ids. Input checks fail with kind Invalid and a fixed
 * snake_case code, while the usability check fails with Forbidden and a sentence for people.
 * Credential checking hands a Document AI key file on to the service account parser. Model
 * checking goes through the adapter and operation rules, which in turn use the processor path
 * check. The first failure ends a check.
 */
#include "ai/provider/connection_checks.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ai/provider/endpoints.hpp"
#include "crypto/random_uuid.hpp"
#include "json/reader.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::provider {

namespace {

// Converts to a failed std::expected of whatever value type the caller returns, so checks with
// different results can share it. The cause stays kOther.
std::unexpected<AiError> invalid_input(std::string_view code) {
  return std::unexpected(new_ai_error(AiErrorKind::Invalid, code));
}

// Explicit ranges keep the answer independent of the locale and defined for negative char values,
// unlike std::isalnum.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to `max` bytes of ASCII letters, digits, ".", "_" and "-", not "." or "..".
bool is_plain_name(std::string_view s, std::size_t max) {
  // "." and ".." need their own test because the loop below accepts dots.
  if (s.empty() || s.size() > max || s == "." || s == "..") return false;
  for (char c : s) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Depends on next_code_point moving pos forward, or the loop would not end. A position that yields
// no code point is passed over, not counted as a control character.
bool has_control_character(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = text::next_code_point(s, pos);
    if (cp && (*cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f))) return true;
  }
  return false;
}

bool pem_key_readable(const std::string& pem) {
  // The BIO reads pem's bytes in place without copying them, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  return key != nullptr;
}

}  // namespace

std::expected<void, AiError> check_credential(std::string_view adapter, std::string_view credential) {
  // Trimming only tests for a blank credential. Surrounding blanks are neither removed nor refused
  // here.
  if (credential.size() > kCredentialMaxBytes || text::trim_unicode(credential).empty() ||
      credential.find('\0') != std::string_view::npos) {
    return invalid_input("invalid_credential");
  }
  // A trailing line feed, as in "abc\n", fails for these two adapters. The test can't extend to
  // Document AI, whose JSON key file may contain line breaks.
  if ((adapter == kAdapterGemini || adapter == kAdapterDeepgram) && has_control_character(credential)) {
    return invalid_input("invalid_credential");
  }
  // The parsed account is dropped and only its error is passed on, so the code here is
  // invalid_service_account, not invalid_credential.
  if (adapter == kAdapterDocumentAi) {
    auto account = parse_service_account(credential);
    if (!account) return std::unexpected(account.error());
  }
  return {};
}

std::expected<ConversionServiceAccount, AiError> parse_service_account(std::string_view text) {
  auto doc = json::read(text);
  if (!doc || !doc->is_object()) return invalid_input("invalid_service_account");
  ConversionServiceAccount account;
  // Required members must be strings; optional ones, when present, too.
  const auto member = [&](std::string_view name, bool required) -> std::expected<std::optional<std::string>, AiError> {
    const json::Value* v = doc->find(name);
    if (v == nullptr) {
      if (required) return invalid_input("invalid_service_account");
      return std::nullopt;
    }
    // A member present as JSON null is not a string, so it fails even where the member is
    // optional.
    if (!v->is_string()) return invalid_input("invalid_service_account");
    return v->as_string();
  };
  auto type = member("type", true);
  auto email = member("client_email", true);
  auto key = member("private_key", true);
  auto key_id = member("private_key_id", false);
  auto token_uri = member("token_uri", false);
  // Must come before the dereferences below. Once it passes, a required member is sure to hold a
  // string, which makes the double dereference valid.
  if (!type || !email || !key || !key_id || !token_uri) return invalid_input("invalid_service_account");
  account.type = **type;
  account.client_email = **email;
  account.private_key = **key;
  account.private_key_id = *key_id;
  account.token_uri = *token_uri;

  if (account.type != "service_account") return invalid_input("invalid_service_account");
  const auto& e = account.client_email;
  if (e.empty() || e.size() > 320 || e.find('@') == std::string::npos || text::contains_unicode_whitespace(e)) {
    return invalid_input("invalid_service_account");
  }
  // An absent token_uri is accepted. A present one must equal the configured address byte for
  // byte, so even an added trailing slash fails.
  if (account.token_uri && *account.token_uri != ai_base_addresses().service_account_token_uri) {
    return invalid_input("invalid_service_account");
  }
  if (account.private_key_id && !is_plain_name(*account.private_key_id, 128))
    return invalid_input("invalid_service_account");
  if (!pem_key_readable(account.private_key)) return invalid_input("invalid_service_account");
  return account;
}

// The returned view points into model's characters, so the caller must keep them alive while using
// it. "projects/p1/locations/eu/processors/ab-1" yields "ab-1".
std::expected<std::string_view, AiError> check_processor_resource(std::string_view model) {
  const auto parts = text::split_at(model, '/');
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "locations" || parts[4] != "processors" ||
      !is_plain_name(parts[1], 128) || !is_plain_name(parts[3], 128)) {
    return invalid_input("invalid_processor_resource");
  }
  const std::string_view id = parts[5];
  // Testing for empty first keeps front() and back() valid. "a-1" passes, while "1a" and "a-"
  // fail.
  if (id.empty() || id.size() > 63 || !(id.front() >= 'a' && id.front() <= 'z') || id.back() == '-') {
    return invalid_input("invalid_processor_resource");
  }
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return invalid_input("invalid_processor_resource");
  }
  return id;
}

std::expected<void, AiError> check_model_for_operation(std::string_view adapter, std::string_view model,
                                                       std::string_view operation) {
  if (adapter == kAdapterDocumentAi && operation == kOpOcr) {
    auto id = check_processor_resource(model);
    if (!id) return std::unexpected(id.error());
    return {};
  }
  // Only the local view loses its prefixes, and repeated ones go too: "models/models/x" is checked
  // as "x". The caller's string keeps them.
  if (adapter == kAdapterGemini && operation == kOpDescribe) {
    while (model.starts_with("models/")) model.remove_prefix(7);
    if (is_plain_name(model, 128)) return {};
  } else if (adapter == kAdapterDeepgram && operation == kOpTranscribe) {
    if (is_plain_name(model, 128)) return {};
  }
  // Reached by an unsupported adapter and operation pair and also by a malformed Gemini or
  // Deepgram model name, so both report the same code.
  return invalid_input("unsupported_operation");
}

std::expected<void, AiError> check_models(std::string_view adapter, std::span<const BuiltinModel> models) {
  if (models.size() > 64) return invalid_input("invalid_models");
  for (const auto& m : models) {
    if (m.id.empty() || m.id.size() > 512 || !is_operation_id(m.operation)) return invalid_input("invalid_models");
    // These three operations are tied to particular adapters. Other known operations pass on the
    // id length alone, except for Deepgram and Document AI, which refuse them. An empty list
    // passes.
    if (m.operation == kOpOcr || m.operation == kOpDescribe || m.operation == kOpTranscribe) {
      if (auto ok = check_model_for_operation(adapter, m.id, m.operation); !ok) return ok;
    } else if (adapter == kAdapterDeepgram || adapter == kAdapterDocumentAi) {
      return invalid_input("invalid_models");
    }
  }
  return {};
}

std::expected<void, AiError> check_connection_usable(const ModuleRef& caller, std::string_view owner,
                                                     std::string_view owner_incarnation, bool enabled) {
  // Tested before ownership, so a disabled connection of another module is reported as disabled.
  if (!enabled) return std::unexpected(new_ai_error(AiErrorKind::Forbidden, "That AI connection is disabled."));
  // Both parts must match: the same module id with a different incarnation is refused.
  if (owner != caller.module_id || owner_incarnation != caller.incarnation) {
    return std::unexpected(
        new_ai_error(AiErrorKind::Forbidden,
                     "This module can only use its own AI providers. Cross-module sharing is not available."));
  }
  return {};
}

std::string ai_secret_name(std::string_view connection_id) {
  return "AI_" + std::string(text::trim_unicode(connection_id));
}

// A given id is returned unchanged, without trimming or checking.
std::string new_connection_id(std::optional<std::string_view> given) {
  if (given && !given->empty()) return std::string(*given);
  return "ai_connection:" + crypto::random_uuid_v4_hex();
}

}  // namespace kavro::ai::provider
