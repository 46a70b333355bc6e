/*
 * Turns a tool's Markdown declaration into a checked record. There are two ways in, one from the
 * file text and one from properties already held as JSON; each gathers the fields and fills in
 * defaults, then hands them to the same record check. The first problem found is returned as an
 * error text and nothing after it is looked at. Rules that must hold for both forms therefore
 * belong in the shared check.
 */
#include "capability_markdown/declared_tool.hpp"

#include <fmt/format.h>

#include "capability_markdown/frontmatter.hpp"
#include "text/utf8.hpp"

namespace kavro::capability_markdown {
namespace {

constexpr std::size_t kNameMax = 200;

std::expected<nlohmann::json, std::string> schema_from_text(std::string_view name, std::string_view text) {
  // With exceptions off, bad input comes back as a discarded value, which must be caught before
  // anyone uses it.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::unexpected(fmt::format("tool `{}` input_schema is not JSON", name));
  return parsed;
}

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode(text)); }

}  // namespace

// Plain range comparisons keep the answer independent of the locale. The size counts bytes, which
// equals characters for any name that passes. `a_1` passes; `1a` and `_a` fail on the first
// character.
bool is_lower_snake_name(std::string_view text) {
  if (text.empty() || text.size() > kNameMax) return false;
  if (text.front() < 'a' || text.front() > 'z') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Takes its strings by value so that they can be moved into the record. The name is stored and
// quoted in messages as given; the naming rule is applied to the handler.
std::expected<DeclaredTool, std::string> build_declared_tool(std::string name, std::string handler, std::string consent,
                                                             nlohmann::json input_schema, std::string summary,
                                                             std::string description, std::string audience) {
  if (!is_lower_snake_name(handler)) {
    return std::unexpected(fmt::format("tool `{}` handler is missing or not an identifier", name));
  }
  // `removed` is a well-formed name, so the check above lets it through and it needs a refusal of
  // its own.
  if (handler == "removed") return std::unexpected(fmt::format("tool `{}` is removed by deleting the file", name));
  if (consent != "auto" && consent != "ask") {
    return std::unexpected(fmt::format("tool `{}` consent must be auto or ask", name));
  }
  // The order of the tests matters: operator[] on a mutable json value would insert a missing key,
  // and throws on a value such as an array. A type given as a list, such as ["object", "null"], is
  // not a string and is refused.
  const bool object_type = input_schema.is_object() && input_schema.contains("type") &&
                           input_schema["type"].is_string() && input_schema["type"] == "object";
  if (!object_type) return std::unexpected(fmt::format("tool `{}` input_schema must declare type object", name));
  if (description.empty()) return std::unexpected(fmt::format("tool `{}` has an empty description", name));
  // The values are matched to the fields by position, and most are strings, so a swapped pair
  // would still compile.
  return DeclaredTool{std::move(name),        std::move(handler),  std::move(consent),     std::move(summary),
                      std::move(description), std::move(audience), std::move(input_schema)};
}

std::expected<DeclaredTool, std::string> parse_tool_declaration(std::string_view name, std::string_view text) {
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(std::move(split.error()));
  auto map = read_frontmatter_lines(split->frontmatter);
  if (!map) return std::unexpected(std::move(map.error()));
  auto handler = required_frontmatter_value(*map, "handler");
  if (!handler) return std::unexpected(std::move(handler.error()));
  const auto consent_it = map->find("consent");
  // Only an absent key means auto. A `consent:` line with nothing after it gives an empty string,
  // which the record check refuses.
  std::string consent = consent_it == map->end() ? std::string("auto") : consent_it->second;
  auto schema_text = required_frontmatter_value(*map, "input_schema");
  if (!schema_text) return std::unexpected(std::move(schema_text.error()));
  auto schema = schema_from_text(name, *schema_text);
  if (!schema) return std::unexpected(std::move(schema.error()));
  const auto summary_it = map->find("summary");
  std::string summary = summary_it == map->end() ? std::string() : summary_it->second;
  const auto audience_it = map->find("audience");
  std::string audience = audience_it == map->end() ? std::string("admin") : audience_or_admin(audience_it->second);
  // The description is trimmed here because the record check only tests for an empty one; a body
  // of blank lines must arrive as empty.
  return build_declared_tool(std::string(name), std::move(*handler), std::move(consent), std::move(*schema),
                             std::move(summary), trimmed(split->body), std::move(audience));
}

std::expected<DeclaredTool, std::string> parse_shadow_tool_declaration(std::string_view name,
                                                                       const nlohmann::json& properties,
                                                                       std::string_view text) {
  // Static, so that the reference below can bind to it without copying either value.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& props = properties.is_object() ? properties : kEmpty;
  // Gives a pointer into `props`, or null when the key is absent, so callers can tell a missing
  // member from one of the wrong type.
  const auto text_member = [&props](std::string_view key) -> const nlohmann::json* {
    const auto it = props.find(std::string(key));
    return it == props.end() ? nullptr : &*it;
  };
  const auto* handler_value = text_member("handler");
  // A missing handler or one that is not a string becomes empty, which the record check then
  // reports. Trimming makes " lookup " acceptable here, whereas the file form keeps spaces inside
  // quotes and refuses them.
  std::string handler = handler_value != nullptr && handler_value->is_string()
                            ? trimmed(handler_value->get_ref<const std::string&>())
                            : std::string();
  const auto* consent_value = text_member("consent");
  std::string consent = consent_value != nullptr && consent_value->is_string()
                            ? trimmed(consent_value->get_ref<const std::string&>())
                            : std::string("auto");
  const auto* schema_value = text_member("input_schema");
  if (schema_value == nullptr) return std::unexpected(fmt::format("tool `{}` input_schema is missing", name));
  nlohmann::json schema;
  // The schema may be JSON text or a JSON value already: the string {"type":"object"} and the
  // object itself end up the same.
  if (schema_value->is_string()) {
    auto parsed = schema_from_text(name, schema_value->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    schema = std::move(*parsed);
  } else {
    schema = *schema_value;
  }
  // Text without a complete frontmatter block counts as body from its first character, since the
  // properties came separately.
  std::string description = trimmed(markdown_body(text));
  const auto* summary_value = text_member("summary");
  std::string summary =
      summary_value != nullptr && summary_value->is_string() ? summary_value->get<std::string>() : std::string();
  const auto* audience_value = text_member("audience");
  std::string audience = "admin";
  // An absent or blank audience means admin, but a member of another type, a JSON null included,
  // is an error.
  if (audience_value != nullptr) {
    if (!audience_value->is_string()) return std::unexpected(fmt::format("tool `{}` audience is not a string", name));
    audience = audience_or_admin(audience_value->get_ref<const std::string&>());
  }
  return build_declared_tool(std::string(name), std::move(handler), std::move(consent), std::move(schema),
                             std::move(summary), std::move(description), std::move(audience));
}

}  // namespace kavro::capability_markdown
