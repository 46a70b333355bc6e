/*
 * Settles on a commit and time pair by weighing the source stamp against the git checkout.
 * resolve_release_snapshot reads the stamp first; without a usable one, or when the checkout does
 * not hold the stamped commit, from_checkout takes the pair from HEAD. A stamped commit that the
 * checkout does hold is kept, and git supplies its time if the stamp has none. Without a checkout
 * the stamp must give both values. Git's answers pass through hardened_git_text, which turns a
 * failed or unusable run into one refusal.
 */
#include "deployment/release_snapshot.hpp"

#include <optional>

#include "deployment/detail/stamp_file.hpp"
#include "deployment/source_binding.hpp"
#include "deployment/value_rules.hpp"
#include "hosted_git/hardened_git.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

constexpr std::string_view kNotCommitTime = "release date is not a commit time";
constexpr std::string_view kNoCommitTime = "release snapshot has no commit time";
constexpr std::string_view kNoCommit = "release snapshot has no commit";
constexpr std::string_view kCommitUnavailable = "release commit is not available";

using error::db_failure;
using hosted_git::git_object_exists;
using hosted_git::has_git_entry;
using hosted_git::run_hardened_git;

// A field stays empty when the stamp lacks it or gives it as null.
struct LenientStamp {
  std::optional<std::string> commit;
  std::optional<std::string> exported_at;
};

// Nothing when the stamp cannot be read or parsed: that only sends the
// resolution to the checkout.
std::optional<LenientStamp> read_lenient_stamp(const std::filesystem::path& directory) {
  const auto bytes = detail::read_stamp_bytes(directory / kSourceStampName);
  if (!bytes) return std::nullopt;
  auto tree = json::read(*bytes);
  if (!tree || !tree->is_object()) return std::nullopt;
  LenientStamp stamp;
  for (const auto& m : tree->members()) {
    std::optional<std::string>* slot = m.name == "commit"        ? &stamp.commit
                                       : m.name == "exported_at" ? &stamp.exported_at
                                                                 : nullptr;
    if (slot == nullptr || m.value.is_null()) continue;
    // A wrong type in one of the two fields discards the whole stamp, even if the other field was
    // good. Members with other names are skipped whatever they hold.
    if (!m.value.is_string()) return std::nullopt;
    *slot = m.value.as_string();
  }
  return stamp;
}

// Strips ASCII white space at both ends, such as the newline git prints after its answer; white
// space inside the text stays.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::expected<ReleaseSnapshot, error::LibError> from_checkout(const std::filesystem::path& directory) {
  if (!has_git_entry(directory)) return db_failure(kNoCommit);
  auto commit = hardened_git_text(directory, {"rev-parse", "HEAD"});
  if (!commit) return std::unexpected(commit.error());
  // The time is asked for the hash just read, not for HEAD again, so the two values belong
  // together even if HEAD moves between the runs.
  auto time = hardened_git_text(directory, {"log", "-1", "--format=%cI", *commit});
  if (!time) return std::unexpected(time.error());
  if (!is_commit_time_text(*time)) return db_failure(kNotCommitTime);
  return ReleaseSnapshot{std::move(*commit), std::move(*time)};
}

}  // namespace

// A loose test of form, not a date parser: the single letter "T" passes.
bool is_commit_time_text(std::string_view text) {
  if (text.size() > 64 || text.find('T') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative and be taken
    // for control characters below 0x20. With the cast, C2 85 is refused as a C1 control and C2 A0
    // passes.
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::expected<std::string, error::LibError> hardened_git_text(const std::filesystem::path& directory,
                                                              const std::vector<std::string>& args) {
  auto out = run_hardened_git(directory, args);
  if (!out) return std::unexpected(out.error());
  // Cut-off output is refused even after a successful exit, because a shortened hash or time could
  // still look plausible.
  if (!out->success() || out->out_truncated || !text::is_valid_utf8(out->out)) return db_failure(kCommitUnavailable);
  std::string_view text = trim(out->out);
  if (text.empty()) return db_failure(kCommitUnavailable);
  return std::string(text);
}

std::expected<ReleaseSnapshot, error::LibError> resolve_release_snapshot(const std::filesystem::path& directory) {
  auto stamp = read_lenient_stamp(directory);
  if (!stamp) return from_checkout(directory);
  // Runs before the commit is looked at, so a malformed time refuses the stamp even where the
  // checkout could have answered.
  if (stamp->exported_at && !is_commit_time_text(*stamp->exported_at)) return db_failure(kNotCommitTime);
  if (!stamp->commit) {
    // The stamp's time is not carried over here: it cannot be tied to a commit, so both values
    // come from HEAD.
    if (has_git_entry(directory)) return from_checkout(directory);
    return db_failure(kNoCommit);
  }
  const bool checkout = has_git_entry(directory);
  // The stamped commit need not be HEAD; it is enough that the repository holds the object.
  if (checkout && git_object_exists(directory, *stamp->commit)) {
    if (stamp->exported_at) return ReleaseSnapshot{*stamp->commit, *stamp->exported_at};
    auto time = hardened_git_text(directory, {"log", "-1", "--format=%cI", *stamp->commit});
    if (!time) return std::unexpected(time.error());
    return ReleaseSnapshot{*stamp->commit, std::move(*time)};
  }
  // The checkout does not know the stamped commit, so HEAD replaces both stamp values, including a
  // time that was well formed.
  if (checkout) return from_checkout(directory);
  if (stamp->exported_at) return ReleaseSnapshot{*stamp->commit, *stamp->exported_at};
  return db_failure(kNoCommitTime);
}

error::LibError manifest_error_text(const ManifestError& error) { return error::LibError::db(error.text()); }

}  // namespace kavro::deployment
