/*
 * Builds release descriptors from a proved manifest and output files, and reads stored ones back
 * under the same rules. Both directions meet in one serialiser and one output check, so a release
 * id is always the hash of bytes produced the same way. Preparing goes from size limits to
 * digests, path checks and naming; reading goes from JSON shape to format tag, manifest
 * validation, output checks and naming. Each step returns its own error kind, so the order of
 * checks decides which error a caller sees.
 */
#include "deployment/release_descriptor.hpp"

#include <utility>

#include "crypto/sha256.hpp"
#include "deployment/detail/manifest_json.hpp"
#include "deployment/manifest_reader.hpp"
#include "deployment/value_rules.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace kavro::deployment {
namespace {

// Output paths safe, strictly ascending and component-distinct from each
// other and from the manifest's payload paths (always the current manifest's
// lists, for a legacy release as well).
bool outputs_bound(const ModuleManifest& manifest, const std::vector<ModulePayload>& outputs) {
  for (const auto& o : outputs) {
    if (!is_safe_manifest_path(o.path)) return false;
  }
  // Strict ordering also rules out duplicates, since an equal path is not less than its neighbour.
  // Empty and single-entry lists pass.
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    if (!bytewise_less(outputs[i - 1].path, outputs[i].path)) return false;
  }
  // Ordering alone is not enough: `lib` and `lib/a.js` ascend, yet one would have to be both file
  // and directory. The views borrow from the manifest and outputs, which outlive the call.
  std::vector<std::string_view> paths;
  for (const auto& p : manifest.schema) paths.push_back(p.path);
  for (const auto& p : manifest.repo) paths.push_back(p.path);
  for (const auto& o : outputs) paths.push_back(o.path);
  return is_component_distinct(std::move(paths));
}

}  // namespace

// The presence of the legacy record picks both the tag and the specification written, so the two
// cannot disagree. Any change to these bytes changes release ids.
std::string descriptor_bytes(const ValidatedManifest& specification, const std::vector<ModulePayload>& outputs) {
  StoredReleaseDescriptor stored;
  if (specification.legacy) {
    stored.format = std::string(kLegacyReleaseFormat);
    stored.specification = *specification.legacy;
  } else {
    stored.format = std::string(kReleaseFormat);
    stored.specification = specification.manifest;
  }
  stored.outputs = outputs;
  std::string out;
  serialize_stored_release_descriptor(stored, out);
  return out;
}

std::expected<PreparedRelease, BuildOutputError> prepare_release(ProvedSpecification specification,
                                                                 std::vector<PayloadFile> outputs,
                                                                 OutputEnvelope envelope) {
  if (outputs.size() > envelope.max_outputs) return std::unexpected(BuildOutputError::kOutsideEnvelope);
  std::uint64_t total = 0;
  for (const auto& o : outputs) {
    // The overflow test comes first, so a wrapped sum never reaches the comparison. With a limit
    // of 67108864 bytes, exactly that total passes and one byte more is refused.
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(o.bytes.size()), &total) ||
        total > envelope.max_bytes) {
      return std::unexpected(BuildOutputError::kOutsideEnvelope);
    }
  }
  std::vector<ModulePayload> payloads;
  payloads.reserve(outputs.size());
  // Keeps the order of the files, so entry i of the descriptor describes output i of the release.
  for (const auto& o : outputs) payloads.push_back(ModulePayload{o.path, crypto::sha256_hex(o.bytes)});
  if (!outputs_bound(specification.manifest.manifest, payloads)) {
    return std::unexpected(BuildOutputError::kUnboundOutputs);
  }
  // Computed before the payloads are moved into the descriptor on the next step.
  std::string bytes = descriptor_bytes(specification.manifest, payloads);
  // The manifest is copied here because the whole specification is moved into the result
  // afterwards.
  ReleaseDescriptor descriptor{specification.manifest, std::move(payloads), crypto::sha256_hex(bytes)};
  return PreparedRelease{std::move(descriptor), std::move(specification), std::move(outputs)};
}

// Works from the descriptor's own members, so for an unchanged prepared release the bytes hash to
// its release id.
std::expected<std::string, ReleaseDescriptorError> release_descriptor_bytes(const PreparedRelease& release) {
  // Serialising records of strings cannot fail; the error kind stays in the
  // signature for writers of other encodings.
  return descriptor_bytes(release.descriptor.specification, release.descriptor.outputs);
}

std::expected<ReleaseDescriptor, ReleaseDescriptorError> read_release_descriptor(std::string_view bytes) {
  auto invalid = [](ReleaseDescriptorErrc code) { return std::unexpected(ReleaseDescriptorError{code}); };
  auto tree = json::read(bytes);
  if (!tree) return invalid(ReleaseDescriptorErrc::kInvalidJson);
  static const json::RecordShape kShape{
      "struct StoredReleaseDescriptor", {{"format"}, {"specification"}, {"outputs"}}, true};
  // Fields are then taken by their position in the shape: 0 is format, 1 specification, 2 outputs.
  // Reordering the shape means changing those indexes.
  auto fields = json::match_record(*tree, kShape);
  if (!fields) return invalid(ReleaseDescriptorErrc::kInvalidJson);
  auto format = json::get_string(*(*fields)[0], "format");
  auto outputs = detail::decode_payloads(*(*fields)[2], "outputs");
  auto current = detail::decode_manifest(*(*fields)[1]);
  auto legacy = current ? std::expected<LegacyModuleManifest, json::ShapeError>(std::unexpected(current.error()))
                        : detail::decode_legacy_manifest(*(*fields)[1]);
  // Shape comes before the tag, so a record with both a malformed member and an unknown format
  // reports kInvalidJson.
  if (!format || !outputs || (!current && !legacy)) return invalid(ReleaseDescriptorErrc::kInvalidJson);
  if (*format != kReleaseFormat && *format != kLegacyReleaseFormat) {
    return invalid(ReleaseDescriptorErrc::kUnsupportedFormat);
  }

  ValidatedManifest specification;
  bool legacy_tag = *format == kLegacyReleaseFormat;
  // The tag and the decoded generation must agree: a v2 tag over a record that does not decode as
  // current gives false against true and is refused.
  if (legacy_tag != !current.has_value()) return invalid(ReleaseDescriptorErrc::kInvalidSpecification);
  // Checked by the manifest reader's own rules, on the canonical bytes of the
  // record that was read, so a stored release passes exactly what a new one does.
  auto validated = parse_module_manifest(current ? canonical_manifest_bytes(StoredManifest(*current))
                                                 : canonical_manifest_bytes(StoredManifest(*legacy)));
  if (!validated) return invalid(ReleaseDescriptorErrc::kInvalidSpecification);
  specification = std::move(*validated);
  // Digests are checked here because stored ones are outside text, whereas prepare_release
  // computes its own.
  for (const auto& o : *outputs) {
    if (!is_digest_text(o.sha256)) return invalid(ReleaseDescriptorErrc::kInvalidOutputs);
  }
  if (!outputs_bound(specification.manifest, *outputs)) return invalid(ReleaseDescriptorErrc::kInvalidOutputs);
  // The id comes from the re-serialised record, not from the input text, so two texts that read to
  // the same record get the same id. Must precede the moves in the return.
  std::string canonical = descriptor_bytes(specification, *outputs);
  return ReleaseDescriptor{std::move(specification), std::move(*outputs), crypto::sha256_hex(canonical)};
}

}  // namespace kavro::deployment
