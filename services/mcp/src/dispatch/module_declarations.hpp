#pragma once
// The tools a module declares, read from the projection rows of its tools
// folder and its packs' tools folders: one declaration per tool name, the
// module's own file shadowing pack files of that name, and a problem entry
// for every file that does not parse or is shadowed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

namespace kavro::dispatch {

// The module's own tools folder.
inline constexpr std::string_view kModuleToolsFolder = "system/tools/";

inline constexpr std::string_view kToolUnavailableText =
    "use_tool: tool_unavailable: no callable tool file with that name in this admitted module; use find_tools for "
    "the current tools";

struct ToolDeclaration {
  std::string name;
  std::string description;
  std::string summary;
  std::string handler;
  std::string audience;
  std::string dir;  // "system/tools/", "system/packs/<id>/tools/" or "packs/<id>/tools/"
  nlohmann::json input_schema;
  bool consent_ask = false;
  std::uint64_t embedding_len = 0;
};

struct DeclaredTools {
  std::vector<ToolDeclaration> declarations;
  std::vector<nlohmann::json> problems;  // {"kind": "problem", "path", "detail"}
};

// Rows (an array of row objects, or one object) of dir, name, properties,
// body and embedding_len. Rows outside the tools folders, rows that are not
// objects and README rows are left out silently. Never fails.
[[nodiscard]] DeclaredTools declarations_from_tool_rows(const nlohmann::json& rows, std::string_view tools_folder);

// Why a tool has no declaration. Only an unavailable one is looked for
// further (the module's own file, a pack's tools); a malformed one is
// reported as it is.
enum class DeclarationErrc {
  kUnavailable,  // no file of that name declares a callable tool
  kMalformed,    // the file is there and its definition does not hold
  kRefused,      // found, and refused for another reason (audience, admission, the database)
};

struct DeclarationError {
  DeclarationErrc code;
  std::string text;
};

// kMalformed, "use_tool: tool_malformed: `<name>` <detail>", when a problem
// names the module's own file <tools_folder><name>.md, else kUnavailable
// with kToolUnavailableText.
[[nodiscard]] DeclarationError missing_tool_error(const std::vector<nlohmann::json>& problems, std::string_view name,
                                                  std::string_view tools_folder);

// The first line that is not blank, trimmed; empty when there is none.
[[nodiscard]] std::string first_nonblank_line(std::string_view text);

// "<summary>\n\n<description>" when the trimmed summary is not empty and
// differs from the trimmed description, else the trimmed description.
[[nodiscard]] std::string join_summary_description(std::string_view summary, std::string_view description);

}  // namespace kavro::dispatch
