// The YAML readers of what module and pack authors write: the reader into
// the JSON value model, and the pack bot files read node by node. Neither
// may crash or throw on any text; the value read stays within the node
// budget the reader promises (aliases cannot turn a small text into a huge
// tree) and within its nesting bound.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "json/yaml_reader.hpp"
#include "pack/pack_bots.hpp"

namespace {

using kavro::fuzz::require;

// Nodes and the deepest level, without recursion.
std::pair<std::size_t, std::size_t> measure(const nlohmann::json& root) {
  std::size_t nodes = 0;
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    ++nodes;
    deepest = std::max(deepest, depth);
    if (node->is_structured()) {
      for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
    }
  }
  return {nodes, deepest};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto value = kavro::json::read_yaml_document(text)) {
    const auto [nodes, deepest] = measure(*value);
    require(nodes <= 2 * text.size() + 64, "aliases expand within the node budget");
    require(deepest <= 128, "the value nests within the bound");
  }
  const auto bot = kavro::pack::deserialize_bot_file(text);
  if (!bot) require(!bot.error().empty(), "a refused bot file says why");
  return 0;
}
