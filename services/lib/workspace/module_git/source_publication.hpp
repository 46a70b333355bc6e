#pragma once
// The records that tie the three stages of source publication together: one
// prepared candidate (its files, omitted paths, commit and review binding),
// its receipt files prepared.json and published.json, the review and
// inspection bindings, and the entries through which a view shows a
// candidate. Pure data work apart from reading a receipt.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_run/module_git_error.hpp"
#include "json/value.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git {

// The receipt directory below the git home; also the publication repository.
inline constexpr std::string_view kReceiptDirectory = "source-publication";
inline constexpr std::string_view kPreparedReceipt = "prepared.json";
inline constexpr std::string_view kPublishedReceipt = "published.json";
inline constexpr std::string_view kPublicationPrefix = "module_git: source publication: ";

struct SourceFile {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool executable = false;

  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

using OmittedPath = std::pair<std::string, std::string>;  // (path, reason)

struct SourcePublication {
  GitSettings settings;
  std::optional<std::string> source_head;
  std::vector<std::string> exclusions;
  std::vector<SourceFile> files;
  std::vector<OmittedPath> omitted;
  std::string commit;
  std::string review;
};

// "module_git: source publication: <detail>", conflict flag cleared.
[[nodiscard]] git_run::ModuleGitError publication_error(std::string_view detail);

// Reads `directory`/`file_name`. "…: no prepared source candidate;
// prepare_source first" when it cannot be read at all, "…: source receipt is
// unreadable" when it is not a receipt.
[[nodiscard]] std::expected<SourcePublication, git_run::ModuleGitError> read_source_receipt(
    const std::filesystem::path& directory, std::string_view file_name);

// A receipt in memory, without reading a file (the reader's second half).
[[nodiscard]] std::expected<SourcePublication, git_run::ModuleGitError> parse_source_receipt(std::string_view bytes);

// The receipt's compact JSON text.
[[nodiscard]] std::string serialize_source_publication(const SourcePublication& record);

// The compact arrays of the receipt, shared with the review binding.
void write_source_files_json(std::string& out, const std::vector<SourceFile>& files);
void write_omitted_json(std::string& out, const std::vector<OmittedPath>& omitted);

// SHA-256 (lower-case hex) of [settings, head, exclusions, files, omitted,
// commit] in the receipt's forms.
[[nodiscard]] std::string bind_source_review(const GitSettings& settings, const std::optional<std::string>& source_head,
                                             const std::vector<std::string>& exclusions,
                                             const std::vector<SourceFile>& files,
                                             const std::vector<OmittedPath>& omitted, std::string_view commit);

// SHA-256 of [settings, head, entries] (entries with keys in byte order).
[[nodiscard]] std::string bind_inspection_review(const GitSettings& settings,
                                                 const std::optional<std::string>& source_head,
                                                 const std::vector<json::Value>& entries);

// One "current_path" entry per file, then one "omitted_path" per omission,
// members in byte order of their keys.
[[nodiscard]] std::vector<json::Value> publication_entries(const std::vector<SourceFile>& files,
                                                           const std::vector<OmittedPath>& omitted);

}  // namespace kavro::module_git
