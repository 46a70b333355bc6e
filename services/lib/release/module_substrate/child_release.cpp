/*
 * Turns a source repository and a map of package files into a published child generation. The
 * ModuleSource found first feeds the kernel check, and the requirement that check returns goes
 * with the same source into the manifest. The release built from that manifest is then written
 * under the generations root. The functions share no state, so the order is set by the values
 * passed from one to the next. Only the publishing step writes to disk, so a failure in an earlier
 * step leaves no directory behind.
 */
#include "module_substrate/child_release.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "deployment/generation_writer.hpp"
#include "deployment/manifest_reader.hpp"
#include "deployment/source_binding.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "schema_guard/kernel_contract.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;
using deployment::KernelContractSourceError;
using deployment::PreparationError;
using error::db_failure;
using error::LibError;
using error::os_error_text;

// Both helpers put a typed error's own text behind a fixed prefix, so the kind reaches the caller
// as words inside a database failure and not as a value to switch on.
std::unexpected<LibError> kernel_failed(KernelContractSourceError::Kind kind, std::string detail = {}) {
  return db_failure("bare submodule kernel prepare failed: " +
                    KernelContractSourceError{kind, std::move(detail)}.text());
}
std::unexpected<LibError> prepare_failed(PreparationError::Kind kind, std::string detail = {}) {
  return db_failure("bare submodule prepare failed: " + PreparationError{kind, std::move(detail)}.text());
}

// The served source file: exactly {repository, commit, root}, all strings.
std::expected<deployment::ModuleSource, std::string> parse_served_source(std::string_view bytes) {
  auto value = json::read(bytes);
  if (!value) return std::unexpected(value.error().text());
  // A file that is valid JSON but has another shape fails here, before any field is read.
  auto f = json::match_record(*value, {"struct ServedSource", {{"repository"}, {"commit"}, {"root"}}});
  if (!f) return std::unexpected(f.error().text());
  deployment::ModuleSource source;
  // The order must stay that of the field list above, because the loop pairs record field i with
  // target i. Swapping two names in one list alone would put a commit into the repository without
  // any error.
  std::string* into[] = {&source.repository, &source.commit, &source.root};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = json::get_string(*(*f)[i]);
    if (!text) return std::unexpected(text.error().text());
    *into[i] = std::move(*text);
  }
  return source;
}

std::expected<std::string, int> read_whole_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Opening a stream is not bound to set errno, so a zero becomes ENOENT and the caller still gets
  // a real error number to print.
  if (!in) return std::unexpected(errno != 0 ? errno : ENOENT);
  std::ostringstream bytes;
  // An empty file comes back as an empty string, not as an error; the JSON reader then has to deal
  // with it.
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(EIO);
  return std::move(bytes).str();
}

// Absent, present, or a look that failed for another reason (its errno).
enum class Presence { kAbsent, kPresent, kUnknown };
// Uses lstat so that a symbolic link counts as present even when its target is gone. With stat a
// dangling link would give ENOENT and the name would look free. os_error is written only when the
// call fails.
Presence look_without_following(const stdfs::path& path, int& os_error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::kPresent;
  os_error = errno;
  // Only ENOENT proves absence. EACCES or ENOTDIR, for example, gives kUnknown, and the caller
  // stops there and does not treat the name as free.
  return os_error == ENOENT ? Presence::kAbsent : Presence::kUnknown;
}

}  // namespace

std::expected<deployment::ModuleSource, LibError> read_child_release_source(const stdfs::path& source_repository,
                                                                            const stdfs::path& served_source_file) {
  // Two levels of result: an error means the stamp could not be read and ends the call, while an
  // empty value means there is no stamp. Only the second leads on to the served file, so a damaged
  // stamp is never hidden by falling back.
  auto stamp = deployment::read_source_stamp(source_repository);
  if (!stamp)
    return db_failure(fmt::format("child engine source: {}", deployment::source_payload_error_text(stamp.error())));
  // The stamp supplies only repository and commit; the root is the fixed constant.
  if (*stamp) return deployment::ModuleSource{(*stamp)->repository, (*stamp)->commit, std::string(kStampedReleaseRoot)};

  auto bytes = read_whole_file(served_source_file);
  if (!bytes) {
    return db_failure(fmt::format("child release source unavailable `{}`: {}", served_source_file.string(),
                                  os_error_text(bytes.error())));
  }
  auto source = parse_served_source(*bytes);
  if (!source) {
    return db_failure(
        fmt::format("child release source is invalid `{}`: {}", served_source_file.string(), source.error()));
  }
  // The placeholder repository is a well-formed string and passes the shape check, so it has to be
  // refused by value.
  if (source->repository == kFabricatedSourceRepository)
    return db_failure("child release source must not be fabricated");
  return std::move(*source);
}

// Proves the declared contract in two passes over one binding: first the committed bytes must
// equal the declared ones, then the validated record must lead back to bytes with the same digest
// that also pass the contract check. The digest in the returned requirement is computed from the
// second read.
std::expected<deployment::KernelContractRequirement, LibError> prepare_bare_submodule_kernel(
    std::string_view declared, const deployment::ModuleSource& source, const stdfs::path& source_repository) {
  using Kind = KernelContractSourceError::Kind;
  if (source.repository == kFabricatedSourceRepository) return db_failure("child kernel source must not be fabricated");
  // Keeps repository and commit but swaps the root for the contract's folder, so the caller's own
  // root plays no part in what is bound.
  const deployment::ModuleSource kernel_source{source.repository, source.commit, std::string(kKernelContractRoot)};
  auto binding = deployment::exact_source_binding(source_repository, kernel_source);
  if (!binding) {
    return db_failure(
        fmt::format("child kernel git source: {}", deployment::source_payload_error_text(binding.error())));
  }
  auto committed = deployment::read_source_payload_file(*binding, kKernelContractFile, kKernelContractLimit);
  if (!committed) {
    return db_failure(
        fmt::format("child kernel commit blob: {}", deployment::source_payload_error_text(committed.error())));
  }
  // An exact comparison: a different line ending or one extra space is a mismatch, even if the
  // JSON means the same.
  if (*committed != declared) return db_failure("child kernel bytes do not match the declared commit");

  auto record = deployment::validate_contract_source(deployment::KernelContractSource{
      std::string(deployment::kContractSourceFormat), std::string(deployment::kKernelContractIdentity),
      source.repository, source.commit, std::string(kKernelContractRoot), std::string(kKernelContractFile),
      crypto::sha256_hex(*committed)});
  if (!record) return db_failure("bare submodule kernel declaration invalid: " + record.error().text());

  const auto& bound = binding->source;
  // The record must still name the source that was bound; otherwise the path read next would
  // belong to one source and the digest to another.
  if (record->repository != bound.repository || record->commit != bound.commit || record->root != bound.root) {
    return kernel_failed(Kind::kSourceMismatch);
  }
  // Read again through the binding: the record names what the child carries.
  auto bytes = deployment::read_source_payload_file(*binding, record->path, kKernelContractLimit);
  if (!bytes) return kernel_failed(Kind::kUnavailable);
  auto digest = crypto::sha256_hex(*bytes);
  if (digest != record->sha256) return kernel_failed(Kind::kDigestMismatch);
  if (auto checked = schema_guard::check_kernel_contract(*bytes); !checked) {
    return kernel_failed(Kind::kDeclarationViolated, checked.error());
  }
  // The digest is moved out here, after its last comparison above.
  return deployment::KernelContractRequirement{record->identity, std::string(deployment::kKernelSchemaFormat),
                                               std::move(digest)};
}

// Writes the child's manifest, parses it back, and proves each listed payload against
// package_files before the build. From the parse on, only the parsed manifest is used, so what is
// proved is what a later reader would see.
std::expected<deployment::PreparedRelease, LibError> prepare_bare_submodule_release(
    const deployment::KernelContractRequirement& kernel, const module::ModuleId& child, const module::ModuleId& parent,
    const deployment::ModuleSource& source, std::vector<deployment::PayloadFile> outputs,
    const std::map<std::string, std::string>& package_files) {
  using Kind = PreparationError::Kind;
  deployment::ModuleManifest written{
      std::string(deployment::kManifestFormat),       child.text(), parent.text(), source, kernel, {}, {}, {},
      {"public-shell-exact", "served-artifact-exact"}};
  // The map yields unique paths in ascending order, so the repo entries come out sorted and
  // without duplicates.
  for (const auto& [path, bytes] : package_files) written.repo.push_back({path, crypto::sha256_hex(bytes)});
  // Read back, so the manifest written here passes every rule a stored one does.
  auto parsed = deployment::parse_module_manifest(deployment::canonical_manifest_bytes(written));
  if (!parsed) return db_failure("bare submodule manifest invalid: " + parsed.error().text());
  const auto& manifest = parsed->manifest;
  // Kernel and source must survive the round trip through bytes unchanged; a difference means the
  // stored manifest would claim something other than what the caller proved.
  if (manifest.kernel_contract != kernel) return prepare_failed(Kind::kKernelContractMismatch);
  if (manifest.source != source) return prepare_failed(Kind::kSourceMismatch);
  // The limit covers both lists together and is inclusive: 65,544 entries pass and 65,545 are
  // refused.
  if (manifest.schema.size() + manifest.repo.size() > kChildPayloadEntries) {
    return prepare_failed(Kind::kTooManyPayloads);
  }

  // One budget for both lists, so their sizes add up. With 33 MiB, a 20 MiB file leaves 13 MiB,
  // and a 14 MiB file after it is refused.
  std::uint64_t budget = kChildPayloadBytes;
  deployment::ProvedSpecification proved{*parsed, {}, {}};
  for (auto [entries, into] : {std::pair{&manifest.schema, &proved.schema}, std::pair{&manifest.repo, &proved.repo}}) {
    for (const auto& entry : *entries) {
      const auto found = package_files.find(entry.path);
      // The size is tested before the subtraction below, which keeps the unsigned budget from
      // wrapping. A missing file and one over budget give the same error kind, with the path as
      // detail.
      if (found == package_files.end() || found->second.size() > budget) {
        return prepare_failed(Kind::kPayloadUnavailable, entry.path);
      }
      if (crypto::sha256_hex(found->second) != entry.sha256) return prepare_failed(Kind::kDigestMismatch, entry.path);
      budget -= found->second.size();
      into->push_back({entry.path, found->second});
    }
  }
  auto release = deployment::prepare_release(std::move(proved), std::move(outputs), deployment::kChildReleaseEnvelope);
  if (!release) {
    return db_failure(
        fmt::format("child release build failed: {}", deployment::build_output_error_text(release.error())));
  }
  return std::move(*release);
}

std::expected<stdfs::path, LibError> child_generation_dir(const stdfs::path& generations_root,
                                                          const module::ModuleId& child) {
  // An absolute root "/srv/gen" with child "alpha" gives "/srv/gen/alpha". A relative "gen" in
  // working directory "/work" gives "/work/gen/alpha", so the result stays valid if the directory
  // changes later.
  if (generations_root.string().starts_with('/')) return generations_root / child.text();
  std::error_code ec;
  auto cwd = stdfs::current_path(ec);
  if (ec) return db_failure(fmt::format("child generation working directory: {}", os_error_text(ec.value())));
  return cwd / generations_root / child.text();
}

std::expected<void, LibError> open_child_generation(const stdfs::path& generations_root, const module::ModuleId& child,
                                                    const deployment::PreparedRelease& release) {
  // Creates the parent, then looks at the final name and the staging name before writing. A
  // refusal can therefore leave a newly created, empty generations root behind.
  auto generation = child_generation_dir(generations_root, child);
  if (!generation) return std::unexpected(std::move(generation.error()));
  const auto root = generation->parent_path();
  std::error_code ec;
  // A parent that already exists is not an error here.
  stdfs::create_directories(root, ec);
  if (ec) return db_failure(fmt::format("child generation parent: {}", os_error_text(ec.value())));

  int os_error = 0;
  switch (look_without_following(*generation, os_error)) {
    case Presence::kPresent:
      return db_failure(fmt::format("child generation already present: {}", generation->string()));
    case Presence::kUnknown:
      return db_failure(fmt::format("inspect child generation: {}", os_error_text(os_error)));
    case Presence::kAbsent:
      break;
  }
  // For child "alpha" this is ".alpha.staging", beside the generation. A leftover one stops the
  // call and is neither reused nor deleted, so its contents stay for someone to inspect.
  const auto staging = root / fmt::format(".{}.staging", child.text());
  switch (look_without_following(staging, os_error)) {
    case Presence::kPresent:
      return db_failure(fmt::format("prior child staging retained; inspect before retrying: {}", staging.string()));
    case Presence::kUnknown:
      return db_failure(fmt::format("inspect prior child staging: {}", os_error_text(os_error)));
    case Presence::kAbsent:
      break;
  }
  auto written = deployment::write_release_generation(*generation, release);
  if (!written) {
    // This kind keeps its own LibError, so a caller can tell a release that may already be in
    // place from one that was not published.
    if (written.error().kind() == deployment::DeploymentError::Kind::kPublicationUnconfirmed) {
      return std::unexpected(LibError::generation_publication_unconfirmed(written.error().text()));
    }
    return db_failure("child generation: " + written.error().text());
  }
  return {};
}

}  // namespace kavro::module_substrate
