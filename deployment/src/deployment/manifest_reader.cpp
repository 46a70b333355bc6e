/*
 * Turns manifest bytes into a checked current-form manifest and writes manifests back as canonical
 * bytes. Parsing reads a JSON tree, tries the current shape, then the legacy one; a legacy record
 * is converted by upgrade() and must pass the same validate_s4_manifest() as a current one. The
 * first broken rule ends the work, so the order of the checks decides which error a manifest with
 * several faults reports. The writing half runs no checks and writes what it is given.
 */
#include "deployment/manifest_reader.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "deployment/detail/manifest_json.hpp"
#include "deployment/value_rules.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::deployment {
namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum StoredManifest";

// For the kinds whose text is fixed; json_message stays empty. The JSON kind is built by hand
// where its message is known.
ManifestError manifest_error(ManifestErrc code) { return ManifestError{code, {}}; }

// Every entry safe and digest-bound first, then strictly ascending paths.
bool payload_list_ok(const std::vector<ModulePayload>& list) {
  for (const auto& p : list) {
    if (!is_safe_manifest_path(p.path) || !is_digest_text(p.sha256)) return false;
  }
  // Comparing neighbours is enough to prove both order and uniqueness: "a", "b", "b" fails at i =
  // 2 because "b" is not less than itself. An empty or one-entry list passes.
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (!bytewise_less(list[i - 1].path, list[i].path)) return false;
  }
  return true;
}

bool strictly_ascending(const std::vector<std::string>& names) {
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (!bytewise_less(names[i - 1], names[i])) return false;
  }
  return true;
}

// Takes the record by value because the result holds it twice over: its fields are copied into the
// current form, and the original is then moved into `legacy` as the document that was read.
std::expected<ValidatedManifest, ManifestError> upgrade(LegacyModuleManifest legacy) {
  if (legacy.format != kLegacyManifestFormat)
    return std::unexpected(manifest_error(ManifestErrc::kUnsupportedManifestFormat));
  // Both lists have to be checked before they are merged. The sort below would hide an unsorted
  // input list, and a fault in `build` could no longer be told from one in `repo`.
  if (!payload_list_ok(legacy.repo)) return std::unexpected(manifest_error(ManifestErrc::kUnboundRepoPayloads));
  if (!payload_list_ok(legacy.build)) return std::unexpected(manifest_error(ManifestErrc::kUnboundBuildPayloads));
  ModuleManifest current{
      std::string(kManifestFormat), legacy.identity, legacy.parent, legacy.source,   legacy.kernel_contract,
      legacy.dependencies,          legacy.schema,   legacy.repo,   legacy.readiness};
  // The build entries join repo, and the sort restores the order that validation demands. With
  // repo "a", "c" and build "b" the result is "a", "b", "c". With build "c" it is "a", "c", "c",
  // which validation refuses as kUnboundRepoPayloads, so a path may not stand in both lists.
  current.repo.insert(current.repo.end(), legacy.build.begin(), legacy.build.end());
  std::ranges::stable_sort(
      current.repo, [](const ModulePayload& a, const ModulePayload& b) { return bytewise_less(a.path, b.path); });
  auto checked = validate_s4_manifest(current);
  if (!checked) return std::unexpected(checked.error());
  return ValidatedManifest{std::move(current), std::move(legacy)};
}

}  // namespace

std::expected<void, ManifestError> validate_s4_manifest(const ModuleManifest& m) {
  if (m.format != kManifestFormat) return std::unexpected(manifest_error(ManifestErrc::kUnsupportedManifestFormat));
  // Identity and format must equal the one supported pair; the digest is checked for its form
  // only, not against a known value.
  if (m.kernel_contract.identity != kKernelContractIdentity || m.kernel_contract.format != kKernelSchemaFormat ||
      !is_digest_text(m.kernel_contract.sha256)) {
    return std::unexpected(manifest_error(ManifestErrc::kUnsupportedKernelContract));
  }
  // Tests names and order only, so an empty list passes here and is refused at the very end. A
  // manifest with no readiness and a bad commit therefore reports kInexactCommit.
  if (!std::ranges::all_of(m.readiness, [](const std::string& r) { return is_logical_name(r); }) ||
      !strictly_ascending(m.readiness)) {
    return std::unexpected(manifest_error(ManifestErrc::kInvalidReadiness));
  }
  if (!is_logical_name(m.identity)) return std::unexpected(manifest_error(ManifestErrc::kInvalidIdentity));
  if (!is_exact_remote_repository(m.source.repository)) {
    return std::unexpected(manifest_error(ManifestErrc::kInexactRepository));
  }
  if (!is_full_object_id(m.source.commit)) return std::unexpected(manifest_error(ManifestErrc::kInexactCommit));
  if (!m.source.root.empty() && !is_safe_manifest_path(m.source.root)) {
    return std::unexpected(manifest_error(ManifestErrc::kUnsafeSourceRoot));
  }
  if (!payload_list_ok(m.schema)) return std::unexpected(manifest_error(ManifestErrc::kUnboundSchemaPayloads));
  if (!payload_list_ok(m.repo)) return std::unexpected(manifest_error(ManifestErrc::kUnboundRepoPayloads));
  // Each list is already free of repeats by itself; joining them brings out clashes between a
  // schema path and a repo path. The views borrow from `m`, which outlives the call.
  std::vector<std::string_view> paths;
  for (const auto& p : m.schema) paths.push_back(p.path);
  for (const auto& p : m.repo) paths.push_back(p.path);
  if (!is_component_distinct(std::move(paths)))
    return std::unexpected(manifest_error(ManifestErrc::kOverlappingPayloadPaths));
  if (!is_module_address(m.parent)) return std::unexpected(manifest_error(ManifestErrc::kInvalidParent));
  for (std::size_t i = 1; i < m.dependencies.size(); ++i) {
    if (!bytewise_less(m.dependencies[i - 1].identity, m.dependencies[i].identity)) {
      return std::unexpected(manifest_error(ManifestErrc::kInvalidDependencies));
    }
  }
  // Order and content faults share one error code. A dependency on the module itself is refused
  // here as well.
  for (const auto& d : m.dependencies) {
    if (!is_logical_name(d.identity) || d.identity == m.identity || !is_digest_text(d.release)) {
      return std::unexpected(manifest_error(ManifestErrc::kInvalidDependencies));
    }
  }
  if (m.readiness.empty()) return std::unexpected(manifest_error(ManifestErrc::kInvalidReadiness));
  return {};
}

std::expected<ValidatedManifest, ManifestError> parse_module_manifest(std::string_view bytes) {
  // Repeats are kept here and refused by the record match, so a repeated
  // member reads as a shape mismatch like an unknown or missing one.
  json::ReadOptions options;
  options.duplicates = json::DuplicateMembers::kKeep;
  auto tree = json::read(bytes, options);
  if (!tree) return std::unexpected(ManifestError{ManifestErrc::kInvalidManifestJson, tree.error().text()});
  // A document that fits the current shape is judged as current for good: if a rule fails, that
  // error is returned and the legacy shape is not tried. A current-shaped document labelled
  // "kavro.module-manifest/v4" is thus kUnsupportedManifestFormat.
  if (auto current = detail::decode_manifest(*tree)) {
    auto checked = validate_s4_manifest(*current);
    if (!checked) return std::unexpected(checked.error());
    return ValidatedManifest{std::move(*current), std::nullopt};
  }
  if (auto legacy = detail::decode_legacy_manifest(*tree)) return upgrade(std::move(*legacy));
  return std::unexpected(ManifestError{ManifestErrc::kInvalidManifestJson, std::string(kNoVariant)});
}

std::expected<ReleaseId, ManifestError> parse_release_id(std::string text) {
  // The text is tested before it is moved, and a ReleaseId made here keeps it exactly as given,
  // with no trimming or change of case.
  if (!is_digest_text(text)) return std::unexpected(manifest_error(ManifestErrc::kInvalidReleaseId));
  return ReleaseId{std::move(text)};
}

namespace {

void write_stored(json::CompactWriter& w, const StoredManifest& manifest) {
  if (const auto* current = std::get_if<ModuleManifest>(&manifest)) {
    detail::write_manifest(w, *current);
  } else {
    detail::write_legacy_manifest(w, std::get<LegacyModuleManifest>(manifest));
  }
}

}  // namespace

// The member order format, specification, outputs is part of the release id, since the id is a
// hash of these bytes; moving a key would change every id. Existing content of `out` is kept in
// front.
void serialize_stored_release_descriptor(const StoredReleaseDescriptor& descriptor, std::string& out) {
  json::CompactWriter w(out);
  w.begin_object();
  w.key("format");
  w.string(descriptor.format);
  w.key("specification");
  write_stored(w, descriptor.specification);
  w.key("outputs");
  detail::write_payloads(w, descriptor.outputs);
  w.end_object();
}

std::string canonical_manifest_bytes(const StoredManifest& manifest) {
  std::string out;
  json::CompactWriter w(out);
  write_stored(w, manifest);
  return out;
}

}  // namespace kavro::deployment
