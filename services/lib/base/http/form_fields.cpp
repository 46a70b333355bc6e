/*
 * Decodes form-encoded text and checks it against the fields an endpoint declares.
 * read_form_fields() does the work for bodies and query strings alike and returns a plain reason
 * on failure; the request-level functions wrap that reason in a response, 422 for a body and 400
 * for a query. Checks on single pairs run in the order received, and missing fields are looked for
 * last.
 */
#include "http/form_fields.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "url/form_urlencoded.hpp"

namespace kavro::http {

namespace {

// The media type before any parameter, compared without regard to case.
bool is_form_content_type(std::optional<std::string_view> value) {
  // A request without a content type is not taken for a form, so it gets the 415.
  if (!value) return false;
  // Without a semicolon find() gives npos and the whole value is kept; "text/plain; charset=utf-8"
  // is cut to "text/plain".
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  return std::ranges::equal(
      type, kForm, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

}  // namespace

std::optional<std::string_view> FormFields::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  // The view points into `values` and lasts until that entry is changed or removed.
  return std::string_view(it->second);
}

std::optional<std::string> FormFields::take(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  // Returns a copy and leaves the entry in place, so a second call gives the same value.
  return it->second;
}

// Exact match: an absent field, "false" and "TRUE" all give false.
bool FormFields::flag(std::string_view name) const { return get(name) == std::optional<std::string_view>("true"); }

bool FormFields::supplied(std::string_view name) const {
  const auto v = get(name);
  return v && !v->empty();
}

std::expected<FormFields, std::string> read_form_fields(std::string_view encoded, std::span<const FormField> fields,
                                                        UnknownFields unknown) {
  FormFields out;
  for (auto& [name, value] : url::parse_form_urlencoded(encoded)) {
    // Every field is text: percent-escapes that decode to something other
    // than UTF-8 make the request unreadable, not a value to look up.
    if (!text::is_valid_utf8(name)) return std::unexpected(std::string("field name is not valid UTF-8"));
    if (!text::is_valid_utf8(value)) return std::unexpected(fmt::format("field `{}` is not valid UTF-8", name));
    const auto field = std::ranges::find(fields, std::string_view(name), &FormField::name);
    if (field == fields.end()) {
      if (unknown == UnknownFields::kRefuse) return std::unexpected(fmt::format("unknown field `{}`", name));
      continue;
    }
    // An empty value is refused too, so a boolean field that is present holds one of the two
    // words.
    if (field->boolean && value != "true" && value != "false") {
      return std::unexpected(fmt::format("invalid value `{}` for boolean field `{}`", value, name));
    }
    // emplace() keeps the first value and reports the clash, so "a=1&a=2" is refused. The name is
    // copied, not moved, because the message still needs it.
    if (!out.values.emplace(name, std::move(value)).second) {
      return std::unexpected(fmt::format("duplicate field `{}`", name));
    }
  }
  for (const auto& field : fields) {
    // Presence is enough: "name=" satisfies a required field with an empty value, and supplied()
    // tells the difference.
    if (field.required && !out.values.contains(field.name)) {
      return std::unexpected(fmt::format("missing field `{}`", field.name));
    }
  }
  return out;
}

std::expected<FormFields, Response> read_form_body(const Request& request, std::span<const FormField> fields) {
  if (!is_form_content_type(request.header("content-type"))) {
    return std::unexpected(
        Response::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"));
  }
  // Uses the default for unknown names, so extra fields in a body are ignored.
  auto read = read_form_fields(request.body(), fields);
  if (!read) return std::unexpected(Response::text(422, "Failed to deserialize form body: " + read.error()));
  return std::move(*read);
}

namespace {

std::expected<FormFields, Response> read_query_with(const Request& request, std::span<const FormField> fields,
                                                    UnknownFields unknown) {
  auto read = read_form_fields(request.query(), fields, unknown);
  if (!read) return std::unexpected(Response::text(400, "Failed to deserialize query string: " + read.error()));
  return std::move(*read);
}

}  // namespace

std::expected<FormFields, Response> read_query_fields(const Request& request, std::span<const FormField> fields) {
  return read_query_with(request, fields, UnknownFields::kIgnore);
}

std::expected<FormFields, Response> read_strict_query_fields(const Request& request,
                                                             std::span<const FormField> fields) {
  return read_query_with(request, fields, UnknownFields::kRefuse);
}

}  // namespace kavro::http
