#pragma once
// Reading a request's form body or query string into the fields an endpoint
// declares: names outside the list are ignored, a field given twice or a
// required one missing refuses the request before the handler runs, with
// the answers clients of form endpoints expect.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::http {

struct FormField {
  std::string_view name;
  bool required = false;
  bool boolean = false;  // only "true" or "false"
};

class FormFields {
 public:
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> take(std::string_view name) const;
  // A boolean field: false when absent.
  [[nodiscard]] bool flag(std::string_view name) const;
  // Present and not empty.
  [[nodiscard]] bool supplied(std::string_view name) const;

  std::map<std::string, std::string, std::less<>> values;
};

// Whether a name outside the declared fields is ignored or refused.
enum class UnknownFields : bool { kIgnore, kRefuse };

// The reason a text cannot be read as the fields: "duplicate field `x`",
// "missing field `x`", "invalid value `v` for boolean field `x`", and with
// kRefuse "unknown field `x`".
[[nodiscard]] std::expected<FormFields, std::string> read_form_fields(std::string_view encoded,
                                                                      std::span<const FormField> fields,
                                                                      UnknownFields unknown = UnknownFields::kIgnore);

// The buffered body: 415 "Form requests must have `Content-Type:
// application/x-www-form-urlencoded`" for another content type, 422 "Failed
// to deserialize form body: <reason>"; both plain text.
[[nodiscard]] std::expected<FormFields, Response> read_form_body(const Request& request,
                                                                 std::span<const FormField> fields);

// The query string: 400 "Failed to deserialize query string: <reason>".
[[nodiscard]] std::expected<FormFields, Response> read_query_fields(const Request& request,
                                                                    std::span<const FormField> fields);

// read_query_fields for an endpoint that accepts nothing but its fields:
// another name is refused the same way ("unknown field `x`").
[[nodiscard]] std::expected<FormFields, Response> read_strict_query_fields(const Request& request,
                                                                           std::span<const FormField> fields);

}  // namespace kavro::http
