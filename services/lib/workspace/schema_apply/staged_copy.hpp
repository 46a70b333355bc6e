#pragma once
// The DEFINE-only copy of a schema project's database tree: the schema-sync
// tool only ever sees sources with their reviewed REMOVE statements cut out,
// because schema apply carries those removals out itself, in order and with
// checks. The copy lives in a fresh temporary directory owned by one apply
// and deleted with everything in it when its holder lets it go.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// A temporary directory that removes itself (and everything below) when
// destroyed. Move-only.
class StagedCopy {
 public:
  StagedCopy() = default;
  explicit StagedCopy(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StagedCopy(StagedCopy&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  StagedCopy& operator=(StagedCopy&& other) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() { release(); }

  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }
  [[nodiscard]] bool empty() const { return dir_.empty(); }
  // Deletes the directory now.
  void release() noexcept;

 private:
  std::filesystem::path dir_;
};

// True when any source under `schema_dir` has a reviewed REMOVE (its
// DEFINE-only text differs); false for a missing directory. Refusals: the
// listing's, and "cannot read schema source" (unreadable or not UTF-8).
[[nodiscard]] std::expected<bool, error::LibError> sources_carry_reviewed_removes(
    const std::filesystem::path& schema_dir);

// Schema source key relative to the project ("database/schema/…") -> the
// text the copy holds in place of the source's DEFINE-only text.
using StagedTexts = std::map<std::string, std::string>;

// Copies project/database into a new ".tmpXXXXXX" directory under TMPDIR (else
// /tmp), schema sources reduced to their DEFINE-only text (left out when that
// is blank), or written as `texts` gives them. Refusals: "cannot prepare
// schema source", "cannot read schema source", "schema source is not UTF-8",
// "cannot inspect schema source", "symlink in module source"; no directory
// remains after a refusal.
[[nodiscard]] std::expected<StagedCopy, error::LibError> stage_define_only_schema(
    const std::filesystem::path& project_dir, const StagedTexts& texts = {});

// Copies one path and everything below it; sources inside `schema_dir` are
// reduced, or written as `texts` gives them (keyed "database/schema/" and the
// path below `schema_dir`). A partial copy is left for the caller to delete.
[[nodiscard]] std::expected<void, error::LibError> copy_schema_tree(const std::filesystem::path& source,
                                                                    const std::filesystem::path& destination,
                                                                    const std::filesystem::path& schema_dir,
                                                                    const StagedTexts& texts = {});

}  // namespace kavro::schema_apply
