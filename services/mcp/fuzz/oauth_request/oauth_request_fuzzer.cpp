// The authorization server's reading of what a browser or client sends: the
// form and query fields of each endpoint, the authorize request's checks and
// the sign-in cookie. The first byte picks the endpoint's field table and
// whether unknown names are refused. Fields read hold only declared names,
// every required one, and booleans as "true" or "false"; an authorize
// request that passes its checks sends the browser only to an http(s)
// address; the cookie read is one plain value, and a cookie written never
// holds a byte that would end the header line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth_server/authorization_fields.hpp"
#include "auth_server/authorize/authorize_request.hpp"
#include "fuzz_input.hpp"
#include "http/form_fields.hpp"
#include "http/header_map.hpp"
#include "oauth/authorization_state.hpp"
#include "url/url.hpp"

namespace {

using kavro::fuzz::require;
namespace http = kavro::http;
namespace auth = kavro::auth_server;

std::span<const http::FormField> table(std::uint8_t choice) {
  switch (choice % 4) {
    case 0:
      return auth::kAuthorizeQueryFields;
    case 1:
      return auth::kTokenFormFields;
    case 2:
      return auth::kRevokeFormFields;
    default:
      return auth::kAuthorizeLoginFormFields;
  }
}

const kavro::oauth::AuthorizationState& state() {
  static const kavro::oauth::AuthorizationState s = [] {
    kavro::oauth::AuthorizationState st;
    st.issuer = "http://127.0.0.1:9/";
    st.public_origin = "http://127.0.0.1:9";
    st.client_id = "kavro-web";
    st.client_secret = "fuzz-secret";
    st.app_origin = "http://127.0.0.1:10";
    st.app_credential_modules = {"root"};
    st.browser_lifetime = 3600;
    return st;
  }();
  return s;
}

void check_fields(std::string_view text, std::span<const http::FormField> fields, http::UnknownFields unknown) {
  const auto read = http::read_form_fields(text, fields, unknown);
  if (!read) {
    require(!read.error().empty(), "a refusal says why");
    return;
  }
  for (const auto& field : fields) {
    const auto value = read->get(field.name);
    if (field.required) require(value.has_value(), "a required field is there");
    if (field.boolean && value) require(*value == "true" || *value == "false", "a boolean is true or false");
  }
  for (const auto& [name, value] : read->values) {
    require(auth::field_index(fields, name).has_value(), "only declared fields are kept");
  }
  if (fields.data() != auth::kAuthorizeQueryFields.data()) return;
  const auto request = auth::authorize::authorize_request_from(*read);
  const auto refused = auth::authorize::validate_authorize_request(state(), request);
  if (refused) return;
  const auto redirect = kavro::url::parse(request.redirect_uri);
  require(redirect && (redirect->scheme == "http" || redirect->scheme == "https"),
          "a request that passes sends the browser only to an http(s) address");
  require(!auth::authorize::has_reserved_response_params(request.redirect_uri),
          "a request that passes adds its own response members only");
}

void check_cookies(std::string_view text) {
  http::HeaderMap headers;
  kavro::fuzz::FuzzInput lines(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!lines.rest().empty()) headers.add("cookie", lines.until('\n'));
  const auto value = auth::authorize::read_authorize_cookie(headers, state());
  if (value) {
    require(!value->empty(), "a cookie read is not empty");
    require(value->find(';') == std::string::npos, "a cookie read is one value");
    for (const char c : *value) {
      const auto b = static_cast<unsigned char>(c);
      require(b == '\t' || (b >= 0x20 && b < 0x7F), "a cookie read is plain text");
    }
  }
  http::HeaderMap out;
  if (auth::authorize::authorize_cookie_response(out, state(), text)) {
    const auto cookie = out.get("set-cookie");
    require(cookie.has_value(), "a written cookie is there");
    require(cookie->find_first_of("\r\n") == std::string_view::npos, "a written cookie stays on its header line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  const auto unknown = (choice & 4) != 0 ? http::UnknownFields::kRefuse : http::UnknownFields::kIgnore;
  check_fields(input.rest(), table(choice), unknown);
  check_cookies(input.rest());
  return 0;
}
