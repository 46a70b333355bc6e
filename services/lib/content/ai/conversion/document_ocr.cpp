/*
 * Turns a document into text through a cloud OCR processor, using a service account. The
 * processor's resource name is checked and made into a regional endpoint, the account's key signs
 * a short-lived assertion, the token address exchanges that for an access token, and a second
 * request sends the document with the token and reads the text from the answer. The steps must run
 * in this order, as each needs the result of the one before or guards what it sends. Key material
 * is wiped as soon as the assertion is made.
 */
#include "ai/conversion/document_ocr.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

#include "ai/conversion/provider_request.hpp"
#include "ai/provider/connection_checks.hpp"
#include "ai/provider/endpoints.hpp"
#include "codec/base64.hpp"
#include "json/pointer.hpp"
#include "json/writer.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::ai::conversion {
namespace {

constexpr std::size_t kAccessTokenMax = 16384;
// Already form-encoded, with %3A for each colon, because it is copied into the request body as it
// stands.
constexpr std::string_view kJwtBearerGrant =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

// Returning std::unexpected lets functions with different value types pass the error straight on.
// Invalid marks bad configuration, while document_ocr_failure reports trouble on the way to or at
// the service.
std::unexpected<ai::provider::AiError> invalid_processor() {
  return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, "invalid_processor_resource"));
}
std::unexpected<ai::provider::AiError> invalid_account() {
  return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, "invalid_service_account"));
}
std::unexpected<ai::provider::AiError> document_ocr_failure(std::string_view code) {
  return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, code));
}

// The location becomes the start of a host name, so it has to look like one DNS label:
// "europe-west2" passes, while "eu.west", "-eu" and "eu--west" fail. A dot would add a label of
// its own to the host.
bool is_location(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  char previous = 0;
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && (c != '-' || previous == '-')) return false;
    previous = c;
  }
  return true;
}

// Letters, digits, "_" and "-" mean nothing special in a URL, so a segment cannot open a query, a
// fragment or an escape. The explicit ASCII ranges do not depend on the locale.
bool is_resource_segment(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// 1 to 16384 bytes of UTF-8 without C0 or C1 controls or DEL.
bool usable_access_token(std::string_view token) {
  if (token.empty() || token.size() > kAccessTokenMax) return false;
  std::size_t at = 0;
  while (at < token.size()) {
    const auto cp = text::next_code_point(token, at);
    // The token ends up in a header line, which a CR or LF would break. Decoding is needed because
    // a C1 control takes two bytes in UTF-8; the call also moves "at" forward, which ends the
    // loop.
    if (!cp || *cp < 32 || (*cp >= 127 && *cp <= 159)) return false;
  }
  return true;
}

// Signs with the PEM key; the key's decoded bytes are wiped with it.
std::expected<std::string, ai::provider::AiError> rs256_signature(std::string_view pem, std::string_view input) {
  // The BIO reads the caller's bytes in place without copying them, so pem has to stay alive until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return invalid_account();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return invalid_account();
  std::string signature;
  // Other key types parse as well but could not produce the RS256 signature that the assertion's
  // header announces.
  bool ok = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  EVP_MD_CTX* ctx = ok ? EVP_MD_CTX_new() : nullptr;
  std::size_t length = 0;
  // The first EVP_DigestSign call has no buffer and only reports the size needed, 256 bytes for a
  // 2048-bit key. The second call signs, and the string is then cut to the length really written.
  ok = ok && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  // Reached on failure too; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);  // clears the key material it holds
  if (!ok) return invalid_account();
  return signature;
}

// The assertion is appended without escaping: base64url text and dots pass through a form body
// unchanged.
std::string token_request_body(const std::string& assertion) { return std::string(kJwtBearerGrant) + assertion; }

// Base64 makes 4 characters of every 3 bytes, so a 30 MB document needs a body of about 40 MB in
// memory.
std::string process_request_body(std::string_view content, std::string_view media_type) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("rawDocument");
  out.begin_object();
  out.key("content");
  out.string(codec::base64_encode(content));
  out.key("mimeType");
  out.string(media_type);
  out.end_object();
  out.end_object();
  return body;
}

// Sets no authorization header: the token request goes without one, and the process request gets
// its own from the caller.
std::expected<http::ClientRequest, ai::provider::AiError> post_to(std::string_view url, std::string content_type,
                                                                  std::string body) {
  auto target = http::parse_http_url(url);
  if (!target) return document_ocr_failure("provider_unavailable");
  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  request.headers.emplace_back("content-type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

}  // namespace

// The token address comes from the configured base addresses, not from the account JSON, so a
// stored account does not decide where its assertion is sent.
DocumentOcrEndpoints document_ocr_endpoints() {
  auto bases = ai::provider::ai_base_addresses();
  return DocumentOcrEndpoints{std::move(bases.service_account_token_uri), std::string(kCloudPlatformScope),
                              std::move(bases.documentai)};
}

// For "projects/p1/locations/eu/processors/abc" the host is "eu-" followed by the base's host, and
// the path is "/v1/", the whole resource name and ":process".
std::expected<std::string, ai::provider::AiError> processor_endpoint(std::string_view service_base,
                                                                     std::string_view processor) {
  const auto parts = text::split_at(processor, '/');
  // The count is tested first, which makes the fixed indexes here and below valid.
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "locations" || parts[4] != "processors") {
    return invalid_processor();
  }
  if (!ai::provider::check_processor_resource(processor) || !is_location(parts[3]) || !is_resource_segment(parts[1]) ||
      !is_resource_segment(parts[5])) {
    return invalid_processor();
  }
  const auto base = url::parse(service_base);
  // The base must be a domain name, since a region put in front of an IP address would not give a
  // usable host.
  if (!base || base->scheme != "https" || !base->host || base->host->kind != url::HostKind::kDomain) {
    return invalid_processor();
  }
  const std::string host = std::string(parts[3]) + "-" + base->host->text;
  std::string built = "https://" + host;
  if (base->port) built += ":" + std::to_string(*base->port);
  built += "/v1/" + std::string(processor) + ":process";
  // The finished text is parsed again and compared with its parts, so a base or name that the
  // parser reads differently is refused.
  const auto parsed = url::parse(built);
  // The token goes only to the host the processor's region names.
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->text != host || parsed->query ||
      parsed->fragment || parsed->port != base->port) {
    return invalid_processor();
  }
  return parsed->href();
}

// Builds a JWT: encoded header, encoded claims and signature, joined by dots. The token address
// serves as audience and has to be the one the assertion is posted to; both come from the same
// endpoints value.
std::expected<std::string, ai::provider::AiError> service_account_assertion(std::string_view account_json,
                                                                            const DocumentOcrEndpoints& endpoints,
                                                                            std::int64_t iat) {
  auto account = ai::provider::parse_service_account(account_json);
  if (!account) return std::unexpected(std::move(account.error()));
  std::string header;
  {
    json::CompactWriter out(header);
    out.begin_object();
    out.key("typ");
    out.string("JWT");
    out.key("alg");
    out.string("RS256");
    if (account->private_key_id) {
      out.key("kid");
      out.string(*account->private_key_id);
    }
    out.end_object();
  }
  std::string claims;
  {
    json::CompactWriter out(claims);
    out.begin_object();
    out.key("aud");
    out.string(endpoints.token_url);
    out.key("exp");
    // Valid for one hour: an iat of 1000 gives an exp of 4600.
    out.i64(iat + 3600);
    out.key("iat");
    out.i64(iat);
    out.key("iss");
    out.string(account->client_email);
    out.key("scope");
    out.string(endpoints.scope);
    out.end_object();
  }
  // The signature covers exactly these bytes, so the same string is reused in the result and not
  // encoded a second time.
  const std::string signing_input = codec::base64url_encode(header) + "." + codec::base64url_encode(claims);
  auto signature = rs256_signature(account->private_key, signing_input);
  // Wiped before the signature is checked, so the key is cleared on failure as well.
  OPENSSL_cleanse(account->private_key.data(), account->private_key.size());
  if (!signature) return std::unexpected(std::move(signature.error()));
  return signing_input + "." + codec::base64url_encode(*signature);
}

// Client and strings are taken by value, so they outlive the suspensions, and the credential can
// be wiped without touching the caller's copy.
boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> convert_with_document_ocr(
    std::shared_ptr<http::HttpClient> client, DocumentOcrEndpoints endpoints, std::string credential,
    std::string processor, std::string content, std::string media_type) {
  // Refused before any request: the token never travels to a host the
  // processor's name could bend.
  auto endpoint = processor_endpoint(endpoints.service_base, processor);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative iat, so it is reported before anything is
  // signed.
  if (now.count() < 0) co_return document_ocr_failure("clock_unavailable");
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto assertion = service_account_assertion(credential, endpoints, iat);
  // Comes before the error test, so a rejected account is wiped too.
  OPENSSL_cleanse(credential.data(), credential.size());
  if (!assertion) co_return std::unexpected(std::move(assertion.error()));

  auto token_request =
      post_to(endpoints.token_url, "application/x-www-form-urlencoded", token_request_body(*assertion));
  if (!token_request) co_return std::unexpected(std::move(token_request.error()));
  auto sending = send_provider_request(client, std::move(*token_request));
  auto token_answer = co_await std::move(sending);
  if (!token_answer) co_return std::unexpected(std::move(token_answer.error()));
  // Points into token_answer, which must stay unchanged until the authorization header has been
  // built from it.
  const auto* token = token_answer->is_object() ? json::string_at_pointer(*token_answer, "/access_token") : nullptr;
  if (token == nullptr || !usable_access_token(*token)) co_return document_ocr_failure("provider_malformed");

  auto process_request = post_to(*endpoint, "application/json", process_request_body(content, media_type));
  if (!process_request) co_return std::unexpected(std::move(process_request.error()));
  process_request->headers.emplace_back("authorization", "Bearer " + *token);
  auto processing = send_provider_request(client, std::move(*process_request));
  auto answer = co_await std::move(processing);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* text = json::string_at_pointer(*answer, "/document/text");
  // Only a missing or non-string text is malformed; an empty one is returned as it is.
  if (text == nullptr) co_return document_ocr_failure("provider_malformed");
  co_return *text;
}

}  // namespace kavro::ai::conversion
