/*
 * Turns a client registration into JSON and seals it as a client id, and reads the registration
 * back from such an id. Opening goes from envelope to JSON to a record of member pointers, then
 * checks each member's type before filling the result. A failure at any step gives nothing, so
 * callers never see a partly filled registration.
 */
#include "sealing/registered_client.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "sealing/envelope.hpp"

namespace kavro::sealing {
namespace {

std::optional<RegisteredTokenAuth> read_token_auth(const json::Value& v) {
  static const json::RecordShape kShape{"struct RegisteredTokenAuth", {{"method"}, {"secret_hash"}}, false, true};
  auto f = json::match_record(v, kShape);
  // The count must be exactly 32, since the loop below indexes both the array and the digest up to
  // that bound.
  if (!f || !(*f)[0]->is_string() || !(*f)[1]->is_array() || (*f)[1]->items().size() != 32) return std::nullopt;
  RegisteredTokenAuth auth;
  auth.method = (*f)[0]->as_string();
  for (std::size_t i = 0; i < 32; ++i) {
    auto byte = (*f)[1]->items()[i].as_u64();
    // The range is checked before the narrowing cast, which would otherwise turn 256 into 0 and
    // accept a different hash.
    if (!byte || *byte > 255) return std::nullopt;
    auth.secret_hash[i] = static_cast<std::uint8_t>(*byte);
  }
  return auth;
}

}  // namespace

std::string write_registered_client(const RegisteredClient& c) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("issuer");
  w.string(c.issuer);
  w.key("redirect_uris");
  w.begin_array();
  for (const auto& uri : c.redirect_uris) w.string(uri);
  w.end_array();
  w.key("client_name");
  // An absent name is written as null, while an absent token_auth leaves out its key altogether;
  // the reader accepts both forms for both members.
  if (c.client_name) {
    w.string(*c.client_name);
  } else {
    w.null();
  }
  if (c.token_auth) {
    w.key("token_auth");
    w.begin_object();
    w.key("method");
    w.string(c.token_auth->method);
    w.key("secret_hash");
    w.begin_array();
    for (auto b : c.token_auth->secret_hash) w.u64(b);
    w.end_array();
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string seal_registered_client(const SealingKey& registration_key, const RegisteredClient& client) {
  return seal_envelope(registration_key, kRegisteredClientPrefix, write_registered_client(client));
}

std::optional<RegisteredClient> open_registered_client(const SealingKey& registration_key, std::string_view issuer,
                                                       std::string_view client_id) {
  auto plain = open_envelope(registration_key, kRegisteredClientPrefix, client_id);
  if (!plain) return std::nullopt;
  auto doc = json::read(*plain);
  if (!doc) return std::nullopt;
  // The order here fixes the indices used below: v[0] is issuer and v[3] is token_auth. Members
  // marked false may be missing and then come back as a null pointer, so they are tested before
  // use.
  static const json::RecordShape kShape{
      "struct RegisteredClient",
      {{"issuer", false}, {"redirect_uris"}, {"client_name", false}, {"token_auth", false}},
      false,
      true};
  auto f = json::match_record(*doc, kShape);
  if (!f) return std::nullopt;
  const auto& v = *f;
  // The issuer is optional in the shape but not here: a registration without one is refused just
  // like one naming another issuer.
  if (v[0] == nullptr || !v[0]->is_string() || v[0]->as_string() != issuer) return std::nullopt;
  auto uris = json::get_string_array(*v[1]);
  if (!uris) return std::nullopt;
  RegisteredClient c;
  c.issuer = v[0]->as_string();
  c.redirect_uris = std::move(*uris);
  if (v[2] != nullptr && !v[2]->is_null()) {
    if (!v[2]->is_string()) return std::nullopt;
    c.client_name = v[2]->as_string();
  }
  if (v[3] != nullptr && !v[3]->is_null()) {
    auto auth = read_token_auth(*v[3]);
    // A malformed token_auth fails the whole registration; dropping it instead would make the
    // client look like a public one.
    if (!auth) return std::nullopt;
    c.token_auth = std::move(*auth);
  }
  return c;
}

}  // namespace kavro::sealing
