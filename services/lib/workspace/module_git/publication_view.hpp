#pragma once
// The paged view through which inspection, preparation and publishing show
// a candidate: which destination, which commit and binding, and one page of
// its entries, as many as fit the tool's response bound.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "git_run/module_git_error.hpp"
#include "json/value.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git {

// The most bytes the tool's answer {"publication":…} may take.
inline constexpr std::size_t kViewResponseBound = 8000;
inline constexpr std::uint64_t kDefaultViewLimit = 32;
inline constexpr std::uint64_t kMaxViewLimit = 64;

struct PublicationView {
  std::string mode;  // "ordinary" or "source"
  std::optional<std::string> commit;
  std::string review;
  std::string repository;
  std::string branch;
  bool published = false;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  bool complete = false;
  std::vector<json::Value> entries;
};

// The view object, members in byte order of their keys.
[[nodiscard]] json::Value publication_view_json(const PublicationView& view);

// Whether {"publication": view} in compact form is at most 8000 bytes.
[[nodiscard]] bool view_fits_response(const PublicationView& view);

// The page from `offset`: at most `limit` entries, and no more than fit the
// response bound. "…: inspection limit must be 1..64 and offset must be
// within total", "…: inspection receipt exceeds the response bound;
// inspection is incomplete", "…: inspection entry exceeds the response
// bound; inspection is incomplete".
[[nodiscard]] std::expected<PublicationView, git_run::ModuleGitError> build_publication_view(
    const GitSettings& settings, std::string mode, std::optional<std::string> commit, std::string review,
    bool published, const std::vector<json::Value>& entries, std::uint64_t offset, std::uint64_t limit);

}  // namespace kavro::module_git
