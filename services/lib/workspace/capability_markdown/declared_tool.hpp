#pragma once
// One tool a module or pack declares in a Markdown file (system/tools/<name>.md,
// system/packs/<id>/tools/<name>.md): the record it parses into, its two
// parses (the file text itself, and the projected row's properties and body)
// and the naming rule of tools and handlers.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

namespace kavro::capability_markdown {

struct DeclaredTool {
  std::string name;
  std::string handler;          // a lower-snake name; the tool runs as fn::<handler> or a built-in
  std::string consent;          // "auto" or "ask"
  std::string summary;          // may be empty
  std::string description;      // the trimmed body; never empty
  std::string audience;         // "admin" when not stated
  nlohmann::json input_schema;  // an object whose "type" is "object"
};

// 1 to 200 characters: a-z first, then a-z, 0-9 or '_'.
[[nodiscard]] bool is_lower_snake_name(std::string_view text);

// The record checks, in order, each naming the tool: "tool `{}` handler is
// missing or not an identifier", "tool `{}` is removed by deleting the file",
// "tool `{}` consent must be auto or ask", "tool `{}` input_schema must
// declare type object", "tool `{}` has an empty description". Trims nothing.
[[nodiscard]] std::expected<DeclaredTool, std::string> build_declared_tool(std::string name, std::string handler,
                                                                           std::string consent,
                                                                           nlohmann::json input_schema,
                                                                           std::string summary, std::string description,
                                                                           std::string audience);

// The file text: the frontmatter split and line texts, "frontmatter `{}` is
// required" for handler and input_schema, "tool `{}` input_schema is not
// JSON", then the record checks.
[[nodiscard]] std::expected<DeclaredTool, std::string> parse_tool_declaration(std::string_view name,
                                                                              std::string_view text);

// The projected form: `properties` is the row's frontmatter as JSON (any
// value; a non-object counts as empty) and `text` the Markdown. Adds "tool
// `{}` input_schema is missing" and "tool `{}` audience is not a string".
[[nodiscard]] std::expected<DeclaredTool, std::string> parse_shadow_tool_declaration(std::string_view name,
                                                                                     const nlohmann::json& properties,
                                                                                     std::string_view text);

}  // namespace kavro::capability_markdown
