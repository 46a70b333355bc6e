#pragma once
// The bots a pack brings: `bots/<name>.md` files whose YAML frontmatter names
// the bot, its one-line summary and the outbound MCP connections it needs,
// read strictly into validated `PackBot`s; the clash rules across a module's
// packs; and the JSON record a bot's connection is saved with.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::pack {

struct ConnectionFile {
  std::string name;
  std::string url;
  std::optional<std::string> auth;
  bool allow_private = false;
  std::optional<std::string> use_rule;
  std::optional<std::vector<std::string>> tools;
  friend bool operator==(const ConnectionFile&, const ConnectionFile&) = default;
};

struct BotFile {
  std::string name;
  std::string summary;
  std::vector<ConnectionFile> connections;
  friend bool operator==(const BotFile&, const BotFile&) = default;
};

struct PackConnection {
  std::string name;
  std::string url;
  std::optional<std::string> use_rule;
  std::optional<std::vector<std::string>> tools;
  bool allow_private = false;
  friend bool operator==(const PackConnection&, const PackConnection&) = default;
};

struct PackBot {
  std::string pack;  // the pack folder's name
  std::string file;  // the bot file's stem
  std::string name;
  std::string summary;
  std::string instructions;
  std::vector<PackConnection> connections;
  friend bool operator==(const PackBot&, const PackBot&) = default;
};

// The frontmatter as a YAML document. Errors keep the form "unknown field
// `k`" for a key the records do not have; other errors are the reader's own
// (syntax, type, a missing or repeated key).
[[nodiscard]] std::expected<BotFile, std::string> deserialize_bot_file(std::string_view yaml);

// Every pack folder's bots, checked for clashes as a whole.
[[nodiscard]] std::expected<std::vector<PackBot>, std::string> list_pack_bots(const std::filesystem::path& module_root);

// The bots of every pack folder (a lowercase name holding pack.json) but
// `skip`, pack after pack in name order; the first refusal.
[[nodiscard]] std::expected<std::vector<PackBot>, std::string> load_pack_bot_files(
    const std::filesystem::path& module_root, std::optional<std::string_view> skip);

// One pack's bots in byte order of their file stems; the first refusal.
[[nodiscard]] std::expected<std::vector<PackBot>, std::string> parse_pack_bot_file(
    const std::filesystem::path& pack_folder, std::string_view pack_name);

// "pack bot {} is already defined" (names compared with ASCII case folded),
// "pack connection {} has two definitions" (same name, another URL, privacy
// flag or use rule).
[[nodiscard]] std::expected<void, std::string> check_pack_bot_names_unique(const std::vector<PackBot>& bots);

// The connection as the module saves it: name, url, auth "oauth",
// allow_private, bot, and use_rule and tools when present; keys in byte order.
[[nodiscard]] json::Value pack_bot_to_json(const PackConnection& connection, std::string_view bot_name);

// "mcp_use_", a lowercase letter, then lowercase letters, digits and "_"; 9 to
// 57 bytes in all.
[[nodiscard]] bool is_connection_use_rule(std::string_view text);
[[nodiscard]] bool has_tab_or_line_break(std::string_view text);

}  // namespace kavro::pack
