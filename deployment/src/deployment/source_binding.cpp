/*
 * Ties a directory to a named repository and commit, then reads payloads through that tie.
 * exact_source_binding comes first and decides between disk and git; both readers branch on the
 * place it stored. For git, the tree is listed at the commit and the blobs are fetched by object
 * id. For an exported source, directories are opened step by step and files are read from disk,
 * with the tree reader calling the single-file reader for its files. Byte budgets shrink as
 * content arrives, so the limit covers the sum and not just single files.
 */
#include "deployment/source_binding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "deployment/detail/git_source.hpp"
#include "deployment/detail/stamp_file.hpp"
#include "deployment/value_rules.hpp"
#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

using E = SourcePayloadError;
namespace stdfs = std::filesystem;

// Not a way to ask for unlimited reading: the readers refuse this value with kInfiniteLimit.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Takes both letter cases, but the stamp's commit is later compared with the source's as plain
// text, so a difference in case is still a mismatch.
bool is_hex40(std::string_view s) {
  return s.size() == 40 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Syntax, shape, type and value faults all end in the same error, so a caller cannot tell them
// apart.
std::expected<SnapshotRecord, E> parse_stamp(std::string_view bytes) {
  auto tree = json::read(bytes);
  if (!tree) return std::unexpected(E::kRepositoryUnavailable);
  // The order here fixes the indexes used below: schema is 0, repository 1, commit 2 and
  // exported_at 3. Reordering one side alone would mix up the fields.
  static const json::RecordShape kShape{
      "struct SnapshotRecord", {{"schema"}, {"repository"}, {"commit"}, {"exported_at", false}}, true};
  auto f = json::match_record(*tree, kShape);
  if (!f) return std::unexpected(E::kRepositoryUnavailable);
  auto schema = json::get_u64(*(*f)[0]);
  auto repository = json::get_string(*(*f)[1]);
  auto commit = json::get_string(*(*f)[2]);
  if (!schema || !repository || !commit) return std::unexpected(E::kRepositoryUnavailable);
  if (*schema != 1 || repository->empty() || !is_hex40(*commit)) return std::unexpected(E::kRepositoryUnavailable);
  // exported_at may be absent, which leaves a null pointer in its place; only its presence is
  // recorded and its value is not looked at.
  return SnapshotRecord{*schema, std::move(*repository), std::move(*commit), (*f)[3] != nullptr};
}

// Joins root and path: "repo/modules/core" and "system/x" give "repo/modules/core/system/x". An
// empty root adds no slash, which would make the path absolute.
std::string repository_path(const SourceBinding& b, std::string_view path) {
  if (b.source.root.empty()) return std::string(path);
  return b.source.root + "/" + std::string(path);
}

// Opens the directory `relative` below `base` one component at a time,
// following no link, so a link inside an exported tree cannot lead a read
// outside it.
std::expected<fs::DirFd, fs::Error> open_below(const stdfs::path& base, std::string_view relative) {
  auto dir = fs::open_directory(base);
  // An empty `relative` means the base itself; a failed open of the base leaves here too.
  if (!dir || relative.empty()) return dir;
  for (auto part : path_segments(relative)) {
    auto next = fs::open_directory_at(*dir, part);
    if (!next) return next;
    dir = std::move(next);
  }
  return dir;
}

// Needs a path with at least one segment, because the last one is taken as the file name.
// "a/b/c.txt" splits into the name "c.txt" and the parent "a/b/", which then loses its slash.
std::expected<std::string, E> read_exported_file(const SourceBinding& b, const std::string& repo_path,
                                                 std::uint64_t limit) {
  auto parts = path_segments(repo_path);
  std::string_view name = parts.back();
  std::string_view parent = std::string_view(repo_path).substr(0, repo_path.size() - name.size());
  // A file directly in the source directory has an empty parent, and removing a character from an
  // empty view is undefined.
  if (!parent.empty()) parent.remove_suffix(1);
  auto dir = open_below(b.path, parent);
  // A missing or linked directory on the way means the payload is no regular
  // file of this source.
  if (!dir) return std::unexpected(E::kNotRegularFile);
  auto bytes = fs::read_whole_regular_file_at(*dir, name, limit);
  if (bytes) return std::move(*bytes);
  // Faults about what the entry is, its size, and the reading itself map to three errors. A file
  // whose size changed during the read counts as unreadable, as its bytes may mix two states.
  switch (bytes.error().code) {
    case fs::RegularReadError::Code::kStatusFailed:
    case fs::RegularReadError::Code::kNotRegular:
      return std::unexpected(E::kNotRegularFile);
    case fs::RegularReadError::Code::kTooLarge:
      return std::unexpected(E::kOverLimit);
    case fs::RegularReadError::Code::kReadFailed:
    case fs::RegularReadError::Code::kSizeChanged:
      return std::unexpected(E::kUnreadable);
  }
  return std::unexpected(E::kUnreadable);
}

// Gathers blobs in arrival order under one shared budget. With 100 bytes to start, a 30-byte blob
// leaves 70 as the next limit. The counter is unsigned, so a blob must not exceed the limit last
// handed out, or the subtraction would wrap to a huge budget.
struct CollectBlobs : detail::BlobBatch {
  std::uint64_t remaining;
  std::vector<std::string> blobs;
  explicit CollectBlobs(std::uint64_t budget) : remaining(budget) {}
  std::uint64_t next_limit() override { return remaining; }
  void take(std::string bytes) override {
    remaining -= bytes.size();
    blobs.push_back(std::move(bytes));
  }
};

}  // namespace

std::expected<std::optional<SnapshotRecord>, SourcePayloadError> read_source_stamp(const stdfs::path& directory) {
  std::error_code ec;
  auto st = stdfs::status(directory / kSourceStampName, ec);
  // Success with an empty optional means "no stamp" and lets the caller go on to git. A stamp that
  // exists but is broken is an error below, so it cannot fall through to the checkout. The status
  // call follows links, so a link to a regular file counts as a stamp.
  if (ec || !stdfs::is_regular_file(st)) return std::optional<SnapshotRecord>();
  const auto bytes = detail::read_stamp_bytes(directory / kSourceStampName);
  if (!bytes) return std::unexpected(E::kRepositoryUnavailable);
  auto record = parse_stamp(*bytes);
  if (!record) return std::unexpected(record.error());
  return std::optional<SnapshotRecord>(std::move(*record));
}

std::expected<SourceBinding, SourcePayloadError> exact_source_binding(const stdfs::path& directory,
                                                                      const ModuleSource& source) {
  std::error_code ec;
  // Resolved once up front, so the stamp check, the git lookup and the stored path refer to the
  // same directory.
  auto canonical = stdfs::canonical(directory, ec);
  if (ec) return std::unexpected(E::kRepositoryUnavailable);
  auto stamp = read_source_stamp(canonical);
  if (!stamp) return std::unexpected(stamp.error());
  if (stamp->has_value()) {
    if ((*stamp)->repository != source.repository) return std::unexpected(E::kRepositoryMismatch);
    if ((*stamp)->commit != source.commit) return std::unexpected(E::kCommitUnavailable);
    return SourceBinding{source, SourceBinding::Place::kExported, canonical};
  }
  auto git_dir = detail::git_absolute_dir(canonical);
  if (!git_dir) return std::unexpected(git_dir.error());
  // Restricted to the repository's own configuration, so a user-wide or system-wide setting cannot
  // supply the origin.
  auto origin = detail::read_git_object_text(*git_dir, {"config", "--local", "--get", "remote.origin.url"});
  if (!origin) return std::unexpected(E::kRepositoryUnavailable);
  if (*origin != source.repository) return std::unexpected(E::kRepositoryMismatch);
  auto type = detail::read_git_object_text(*git_dir, {"cat-file", "-t", source.commit});
  // Naming an existing object is not enough: the id of a tree, blob or annotated tag gives another
  // type and is refused.
  if (!type || *type != "commit") return std::unexpected(E::kCommitUnavailable);
  return SourceBinding{source, SourceBinding::Place::kGit, *git_dir};
}

std::expected<std::string, SourcePayloadError> read_source_payload_file(const SourceBinding& binding,
                                                                        std::string_view path, std::uint64_t limit) {
  if (limit == kNoLimit) return std::unexpected(E::kInfiniteLimit);
  if (!is_safe_manifest_path(path)) return std::unexpected(E::kUnsafePath);
  std::string repo_path = repository_path(binding, path);
  if (binding.place == SourceBinding::Place::kExported) return read_exported_file(binding, repo_path, limit);
  auto entries = detail::git_ls_tree_blobs(binding.path, binding.source.commit, false, &repo_path);
  if (!entries) return std::unexpected(entries.error());
  // The listing must hold one blob at exactly this path. An empty listing, or an entry with
  // another path, means the name is not a regular file in the commit.
  if (entries->size() != 1 || (*entries)[0].path != repo_path) return std::unexpected(E::kNotRegularFile);
  CollectBlobs sink(limit);
  auto read = detail::read_blobs(binding.path, {(*entries)[0].object_id}, limit, sink);
  if (!read) return std::unexpected(read.error());
  return std::move(sink.blobs.front());
}

std::expected<std::vector<PayloadFile>, SourcePayloadError> read_source_payload_tree(const SourceBinding& binding,
                                                                                     std::uint64_t max_files,
                                                                                     std::uint64_t byte_budget) {
  const std::string& root = binding.source.root;
  if (!root.empty() && !is_safe_manifest_path(root)) return std::unexpected(E::kUnsafePath);
  const std::string prefix = root.empty() ? std::string() : root + "/";
  std::vector<PayloadFile> out;

  if (binding.place == SourceBinding::Place::kGit) {
    auto entries = detail::git_ls_tree_blobs(binding.path, binding.source.commit, true, root.empty() ? nullptr : &root);
    if (!entries) return std::unexpected(entries.error());
    // Checked on the listing, before a single blob is read, so an oversized tree costs no content.
    if (entries->size() > max_files) return std::unexpected(E::kOverLimit);
    if (entries->empty()) return std::unexpected(E::kNotRegularFile);
    std::vector<std::string> ids;
    for (const auto& e : *entries) {
      // The prefix ends in a slash and is cut off by length below, so an entry outside the root
      // would otherwise yield a wrong path. For root "repo/modules/core",
      // "repo/modules/core/system/x" becomes "system/x".
      if (!e.path.starts_with(prefix)) return std::unexpected(E::kUnsafePath);
      ids.push_back(e.object_id);
    }
    // The exported branch has no such test of its own; there read_source_payload_file refuses the
    // value at the first file.
    if (byte_budget == kNoLimit) return std::unexpected(E::kInfiniteLimit);
    CollectBlobs sink(byte_budget);
    auto read = detail::read_blobs(binding.path, ids, byte_budget, sink);
    if (!read) return std::unexpected(read.error());
    // Ids were queued in listing order and the sink keeps arrival order, so index i pairs a path
    // with its own content.
    for (std::size_t i = 0; i < entries->size(); ++i) {
      out.push_back(PayloadFile{(*entries)[i].path.substr(prefix.size()), std::move(sink.blobs[i])});
    }
    return out;
  }

  auto base = open_below(binding.path, root);
  if (!base) return std::unexpected(E::kNotRegularFile);
  auto walked = fs::walk_regular_files(*base);
  if (!walked) {
    return std::unexpected(walked.error().code == fs::RegularReadError::Code::kNotRegular ? E::kNotRegularFile
                                                                                          : E::kUnreadable);
  }
  std::vector<std::string> files = std::move(*walked);
  for (const auto& file : files) {
    if (!text::is_valid_utf8(file)) return std::unexpected(E::kUnsafePath);
  }
  // Directory order varies between file systems; sorting makes the result, and which file first
  // breaks a limit, repeatable.
  std::ranges::sort(files, bytewise_less);
  // The stamp lies at the top of the source directory, so the walk meets it only when the root is
  // that directory. It is removed before counting and uses up neither limit.
  if (root.empty()) std::erase(files, std::string(kSourceStampName));
  std::uint64_t remaining = byte_budget;
  for (const auto& file : files) {
    if (out.size() >= max_files) return std::unexpected(E::kOverLimit);
    // What is left of the budget becomes this file's limit: with 100 bytes, a 60-byte file leaves
    // 40, and a following file of 41 bytes gives kOverLimit.
    auto bytes = read_source_payload_file(binding, file, remaining);
    if (!bytes) return std::unexpected(bytes.error());
    remaining -= bytes->size();
    out.push_back(PayloadFile{file, std::move(*bytes)});
  }
  // A tree holding nothing but its stamp also ends here.
  if (out.empty()) return std::unexpected(E::kNotRegularFile);
  return out;
}

// Checks the form of the fields only: the digest is not compared with content and the repository
// is not contacted. The root may be empty, meaning the top of the repository, but the path may not
// be skipped that way.
std::expected<KernelContractSource, KernelContractSourceError> validate_contract_source(KernelContractSource s) {
  bool ok = s.format == kContractSourceFormat && s.identity == kKernelContractIdentity &&
            is_exact_remote_repository(s.repository) && is_full_object_id(s.commit) &&
            (s.root.empty() || is_safe_manifest_path(s.root)) && is_safe_manifest_path(s.path) &&
            is_digest_text(s.sha256);
  if (!ok) return std::unexpected(KernelContractSourceError{KernelContractSourceError::Kind::kInvalidDeclaration, {}});
  return s;
}

}  // namespace kavro::deployment
