/*
 * Builds one SurrealQL text from two golden JSON files and runs nothing itself: field overwrites
 * first, then removals, then ledger hashes. An unreadable or malformed file throws, so a partial
 * text is not returned.
 */
#include "earlier_root.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "source_dir.hpp"

namespace kavro::test {
namespace {

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string earlier_root_account_statements() {
  const auto golden_dir = source_dir() / "services/lib/test/schema_apply/golden";
  const auto golden = nlohmann::json::parse(read_whole(golden_dir / "earlier_root_account_renderings.json"));
  std::string out;
  for (const auto& [table, fields] : golden.items()) {
    for (const auto& [field, rendering] : fields.items()) {
      // The home key has a file of its own, which the ledger records as it is.
      if (field == "home_key") continue;
      std::string statement = rendering.get<std::string>();
      // "DEFINE FIELD " is 13 characters, so "DEFINE FIELD a ON b" becomes "DEFINE FIELD OVERWRITE
      // a ON b"; a rendering must start with exactly that.
      statement.replace(0, 13, "DEFINE FIELD OVERWRITE ");
      out += statement + ";\n";
    }
  }
  // Overwriting cannot take a definition away, so these go by name.
  out +=
      "REMOVE INDEX token_generation_grant_idx ON token_generation;\n"
      "REMOVE FIELD grant_hash ON token_generation;\n"
      "REMOVE EVENT user_disable_raises_key_epoch ON user;\n";
  const auto ledger = nlohmann::json::parse(read_whole(golden_dir / "earlier_root_ledger.json"));
  for (const auto& [file, hash] : ledger.items()) {
    // Sets only the hash within val; the entry's other values stay.
    out += "UPDATE __entity:['sync', '" + file + "'] SET val.hash = '" + hash.get<std::string>() + "';\n";
  }
  return out;
}

}  // namespace kavro::test
