// The wiki link and Markdown link scanner that rewrites a module's files
// after moves: a pass that rewrites nothing gives the text back byte for
// byte; every target it asks about is a piece of the text (it never reads
// past it); a pass that rewrites every target changes the text only there;
// and a link path it resolves never leaves the tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "module_refresh/link_rewrite.hpp"

namespace {

using kavro::fuzz::require;
namespace mr = kavro::module_refresh;

void check_resolved(std::string_view file_path, std::string_view target) {
  const auto resolved = mr::resolve_link_path(file_path, target);
  if (!resolved) return;
  require(!resolved->empty() && !resolved->starts_with('/'), "a resolved path is relative to the root");
  std::string_view rest = *resolved;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    require(!segment.empty() && segment != "." && segment != "..", "a resolved path never climbs");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const auto file_path = input.until('\n');
  const auto text = input.rest();
  const char* const begin = text.data();
  const char* const end = text.data() + text.size();
  std::size_t asked = 0;
  const auto untouched = mr::rewrite_link_targets(text, [&](std::string_view target) -> std::optional<std::string> {
    require(target.empty() || (target.data() >= begin && target.data() + target.size() <= end),
            "a target is a piece of the text");
    ++asked;
    check_resolved(file_path, target);
    return std::nullopt;
  });
  require(untouched == text, "rewriting nothing keeps the text");
  const auto same = mr::rewrite_link_targets(text, [](std::string_view target) { return std::string(target); });
  require(same == text, "rewriting each target to itself keeps the text");
  std::size_t renamed = 0;
  const auto marked = mr::rewrite_link_targets(text, [&](std::string_view target) {
    ++renamed;
    return std::string(target) + "\x01";
  });
  require(renamed == asked, "each pass asks about the same links");
  require(marked.size() == text.size() + renamed, "a rewrite changes the text only at its targets");
  return 0;
}
