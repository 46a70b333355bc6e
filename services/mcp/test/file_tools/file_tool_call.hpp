#pragma once
// Calls a file tool the way a route does (JSON arguments through the tool's
// reader, then the body on a request session) and shows the outcome as one
// text: the reply, or "error: " and the error text.

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_tools/file_tool_handlers.hpp"
#include "run_awaitable.hpp"

namespace kavro::file_tools::test {

inline std::string call_tool(std::string_view name, nlohmann::json arguments, const request::RequestSession& session) {
  const auto* tool = find_file_tool(name);
  if (tool == nullptr) throw std::logic_error("no file tool " + std::string(name));
  auto outcome = kavro::test::run(tool->call(std::move(arguments), session));
  if (!outcome) return "arguments: " + outcome.error();
  return *outcome ? **outcome : "error: " + outcome->error();
}

inline nlohmann::json reply_json(const std::string& text) {
  if (text.starts_with("error: ") || text.starts_with("arguments: ")) throw std::runtime_error(text);
  return nlohmann::json::parse(text);
}

// Every name below `dir`, relative, folders with a trailing '/'.
inline std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto rel = std::filesystem::relative(e.path(), dir).string();
    names.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  return names;
}

}  // namespace kavro::file_tools::test
