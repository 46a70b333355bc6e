/*
 * Converts claims to and from JSON and wraps that JSON in the envelope of the token's kind.
 * Sealing picks the prefix from the claims themselves, whereas opening takes the expected kind
 * from the caller and tries just that prefix. After decryption the JSON is read strictly by type,
 * then the kind inside it and the expiry are checked. Writer and reader hold the key names
 * separately, so a new claim has to be added to both.
 */
#include "sealing/sealed_claims.hpp"

#include <chrono>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "sealing/envelope.hpp"

namespace kavro::sealing {
namespace {

// Writes the key even without a value, so the member stays present as null.
void optional_string(json::CompactWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// An optional text member: absent or null is nothing; another type fails.
bool read_optional_string(const json::Value* v, std::optional<std::string>& out) {
  // Success here means the member is acceptable, not that it has a value; the output keeps what it
  // held, which is empty for freshly made claims.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

std::optional<SealedKind> kind_from_name(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  // Compares against the same names the writer uses, so the two cannot drift apart. A new kind
  // must be added to this list or its tokens will not read back.
  for (auto k : {SealedKind::kAccess, SealedKind::kRefresh, SealedKind::kBrowser}) {
    if (v.as_string() == kind_name(k)) return k;
  }
  return std::nullopt;
}

// A nested record of three text members, in the shape's order: absent or null
// is nothing; another shape fails.
template <typename Record>
bool read_text_triple(const json::Value* v, const json::RecordShape& shape, std::optional<Record>& out) {
  if (v == nullptr || v->is_null()) return true;
  auto f = json::match_record(*v, shape);
  if (!f || !(*f)[0]->is_string() || !(*f)[1]->is_string() || !(*f)[2]->is_string()) return false;
  // The three texts fill the record by position, so the order in the shape must match the order of
  // the record's members. Swapping two names in a shape would still compile and would put the
  // values in the wrong members.
  out = Record{(*f)[0]->as_string(), (*f)[1]->as_string(), (*f)[2]->as_string()};
  return true;
}

bool read_cred(const json::Value* v, std::optional<SealedCred>& out) {
  static const json::RecordShape kShape{"struct SealedCred", {{"access"}, {"email"}, {"password"}}, false, true};
  return read_text_triple(v, kShape, out);
}

bool read_app_target(const json::Value* v, std::optional<AppTarget>& out) {
  static const json::RecordShape kShape{"struct AppTarget", {{"module"}, {"stage"}, {"incarnation"}}, false, true};
  return read_text_triple(v, kShape, out);
}

}  // namespace

std::string write_claims(const SealedClaims& c) {
  std::string out;
  // Reserves room up front to spare regrowth; longer claims still fit, as the string grows when
  // needed.
  out.reserve(512);
  json::CompactWriter w(out);
  w.begin_object();
  w.key("kind");
  w.string(kind_name(c.kind));
  optional_string(w, "audience", c.audience);
  optional_string(w, "scope", c.scope);
  optional_string(w, "client_id", c.client_id);
  w.key("subject");
  w.string(c.subject);
  w.key("email");
  w.string(c.email);
  w.key("is_admin");
  w.boolean(c.is_admin);
  w.key("key_epoch");
  w.u64(c.key_epoch);
  w.key("home_key_epoch");
  if (c.home_key_epoch) {
    w.u64(*c.home_key_epoch);
  } else {
    w.null();
  }
  w.key("surreal_token");
  w.string(c.surreal_token);
  w.key("cred");
  if (c.cred) {
    w.begin_object();
    w.key("access");
    w.string(c.cred->access);
    w.key("email");
    w.string(c.cred->email);
    w.key("password");
    w.string(c.cred->password);
    w.end_object();
  } else {
    w.null();
  }
  optional_string(w, "audit_origin", c.audit_origin);
  optional_string(w, "caller_module", c.caller_module);
  optional_string(w, "module", c.module);
  w.key("app_target");
  if (c.app_target) {
    w.begin_object();
    w.key("module");
    w.string(c.app_target->module);
    w.key("stage");
    w.string(c.app_target->stage);
    w.key("incarnation");
    w.string(c.app_target->incarnation);
    w.end_object();
  } else {
    w.null();
  }
  w.key("expires_at_unix");
  w.u64(c.expires_at_unix);
  // Unlike the optional members above, this one gets no null when it is absent.
  if (c.grant) {
    w.key("grant");
    w.string(*c.grant);
  }
  w.end_object();
  return out;
}

std::optional<SealedClaims> read_claims(std::string_view text) {
  auto doc = json::read(text);
  if (!doc) return std::nullopt;
  // Positions in this list are the indices into v below, from v[0] for kind to v[16] for grant.
  // Inserting a member in the middle shifts every later index, so the reads below must move with
  // it. The members marked false may be missing and arrive as null pointers; the others can be
  // dereferenced once the match succeeds.
  static const json::RecordShape kShape{"struct SealedClaims",
                                        {{"kind"},
                                         {"audience", false},
                                         {"scope", false},
                                         {"client_id", false},
                                         {"subject"},
                                         {"email"},
                                         {"is_admin"},
                                         {"key_epoch", false},
                                         {"home_key_epoch", false},
                                         {"surreal_token", false},
                                         {"cred", false},
                                         {"audit_origin", false},
                                         {"caller_module", false},
                                         {"module", false},
                                         {"app_target", false},
                                         {"expires_at_unix"},
                                         {"grant", false}},
                                        false,
                                        true};
  auto f = json::match_record(*doc, kShape);
  if (!f) return std::nullopt;
  const auto& v = *f;
  SealedClaims c;
  auto kind = kind_from_name(*v[0]);
  if (!kind) return std::nullopt;
  c.kind = *kind;
  if (!read_optional_string(v[1], c.audience) || !read_optional_string(v[2], c.scope) ||
      !read_optional_string(v[3], c.client_id)) {
    return std::nullopt;
  }
  if (!v[4]->is_string() || !v[5]->is_string() || !v[6]->is_bool()) return std::nullopt;
  c.subject = v[4]->as_string();
  c.email = v[5]->as_string();
  c.is_admin = v[6]->as_bool();
  // A missing epoch leaves the default of 0, so it cannot be told apart from a written 0.
  if (v[7] != nullptr) {
    auto epoch = json::get_u64(*v[7]);
    if (!epoch) return std::nullopt;
    c.key_epoch = *epoch;
  }
  // Here absence is kept distinct from 0: both a missing member and null leave the optional empty.
  if (v[8] != nullptr && !v[8]->is_null()) {
    auto epoch = json::get_u64(*v[8]);
    if (!epoch) return std::nullopt;
    c.home_key_epoch = *epoch;
  }
  if (v[9] != nullptr) {
    // Missing leaves the empty string, but null is refused, because this member is a plain string
    // that the writer never writes as null.
    if (!v[9]->is_string()) return std::nullopt;
    c.surreal_token = v[9]->as_string();
  }
  if (!read_cred(v[10], c.cred) || !read_optional_string(v[11], c.audit_origin) ||
      !read_optional_string(v[12], c.caller_module) || !read_optional_string(v[13], c.module) ||
      !read_app_target(v[14], c.app_target)) {
    return std::nullopt;
  }
  auto expires = json::get_u64(*v[15]);
  if (!expires) return std::nullopt;
  c.expires_at_unix = *expires;
  if (!read_optional_string(v[16], c.grant)) return std::nullopt;
  return c;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Clamps before the cast, since a negative count would become a huge unsigned time and make
  // every token look expired.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string seal_claims(const SealingKey& key, const SealedClaims& claims) {
  // The kind goes in twice, as the prefix and as a member of the JSON, and opening checks both.
  return seal_envelope(key, kind_prefix(claims.kind), write_claims(claims));
}

std::optional<SealedClaims> parse_sealed_claims(const SealingKey& key, std::string_view token, SealedKind expected,
                                                std::uint64_t now_unix) {
  // A token of another kind already fails here on its prefix, before anything is decrypted.
  auto plain = open_envelope(key, kind_prefix(expected), token);
  if (!plain) return std::nullopt;
  auto claims = read_claims(*plain);
  // The envelope authenticates the prefix but does not compare it with the kind in the JSON, so
  // that is done here. The expiry is exclusive: with an expiry of 1000 a token opens at 999 and is
  // refused at 1000.
  if (!claims || claims->kind != expected || claims->expires_at_unix <= now_unix) return std::nullopt;
  return claims;
}

std::optional<SealedClaims> parse_sealed_claims(const SealingKey& key, std::string_view token, SealedKind expected) {
  // Reads the clock on each call; the overload taking the time gives repeatable results for a
  // fixed moment.
  return parse_sealed_claims(key, token, expected, unix_now());
}

}  // namespace kavro::sealing
