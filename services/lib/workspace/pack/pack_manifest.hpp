#pragma once
// A pack's manifest `pack.json`: the record, its readers (text and parsed
// document; form only, the naming and version rules come after reading) and
// its writer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "pack/pack_touches.hpp"
#include "pack/pack_web.hpp"

namespace kavro::pack {

struct Manifest {
  std::string id;
  std::string name;
  std::string version;  // as written in the file
  std::string prefix;   // the declared schema prefix
  std::string kavro;    // the loader compatibility mark
  std::vector<Depend> depends;
  std::optional<Web> web;
  Touches touches;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest held by `text`: an object of the eight keys (the five texts
// required, a repeated or unknown key refused) or the positional array.
// Errors end with " at line L column C".
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest_text(std::string_view text);
// The same from a parsed document; errors carry no position.
[[nodiscard]] std::expected<Manifest, std::string> manifest_from_value(const json::Value& value);

// The pretty text: all eight keys in declaration order, `web` null when
// absent, no final line feed.
[[nodiscard]] std::string render_pack_manifest(const Manifest& manifest);

// Replaces the file at `path` (whose folder must exist) with the rendered
// manifest through a synced temporary file beside it, so a failure leaves the
// old manifest whole. Errors are the file system's text.
[[nodiscard]] std::expected<void, std::string> write_pack_manifest(const std::filesystem::path& path,
                                                                   const Manifest& manifest);

}  // namespace kavro::pack
