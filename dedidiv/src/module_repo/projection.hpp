#pragma once
// The projection a reconciliation pass observed: the acknowledged git tree
// and one row per projected file. The raw reply is kept as well, since it
// goes back to the database unchanged (once sorted) for the write to compare.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace kavro::module_repo {

struct Entry {
  std::string id;    // "repo_node:<key>"
  std::string path;  // dir + name + ("." + file_type when not empty)
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> body_len;
};

struct Projection {
  std::optional<std::string> tree;
  std::vector<Entry> files;
};

// Sorts `files` (when an array) by the text of each row's `id`, rows without
// a text id first, keeping the order of equal keys: the order the write
// selects the rows in before it compares them with the observation.
void sort_observation(json::Value& observation);

// Rows need a text `id` and `path`; `sha256` may be text or null, the
// numbers unsigned integers or null; other members are ignored. The error
// says which value was wrong.
[[nodiscard]] std::expected<Projection, std::string> decode_projection(const json::Value& observation);

}  // namespace kavro::module_repo
