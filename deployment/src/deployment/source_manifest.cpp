/*
 * Reads the source form of a module manifest, writes it back, and completes it into the current
 * form. Parsing checks JSON shape and types only; format, names and order are judged in
 * resolve_source_manifest. That function first validates what the source manifest holds by itself,
 * then matches the caller's resolution against the declared dependencies. Only then does it join
 * the two and run the full validation again on the result. Thus a fault in the manifest is
 * reported ahead of one in the resolution.
 */
#include "deployment/source_manifest.hpp"

#include "deployment/detail/manifest_json.hpp"
#include "deployment/manifest_reader.hpp"
#include "deployment/value_rules.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace kavro::deployment {
namespace {

// The return type converts to an expected of whatever value type the caller returns, so the same
// helper fits different functions.
std::unexpected<ManifestError> fail(ManifestErrc code) { return std::unexpected(ManifestError{code, {}}); }

std::unexpected<ManifestError> manifest_shape_fault(const json::ShapeError& e) {
  return std::unexpected(ManifestError{ManifestErrc::kInvalidManifestJson, e.text()});
}

// Positions in this list are the indexes parse_source_manifest uses, from format at 0 to repo at
// 7. A field put in the middle shifts those after it, so both places must change together.
const json::RecordShape& source_manifest_shape() {
  static const json::RecordShape shape{"struct ModuleSourceManifest",
                                       {{"format"},
                                        {"identity"},
                                        {"source"},
                                        {"kernel_contract"},
                                        {"dependencies"},
                                        {"readiness"},
                                        {"schema"},
                                        {"repo"}},
                                       true};
  return shape;
}

}  // namespace

// Fields are decoded in shape order and the first fault ends the parse, so one error is reported
// even if several fields are wrong. An unfamiliar format string still parses; comparing it is left
// to resolve_source_manifest.
std::expected<ModuleSourceManifest, ManifestError> parse_source_manifest(std::string_view bytes) {
  auto tree = json::read(bytes);
  if (!tree) return std::unexpected(ManifestError{ManifestErrc::kInvalidManifestJson, tree.error().text()});
  auto f = json::match_record(*tree, source_manifest_shape());
  if (!f) return manifest_shape_fault(f.error());
  ModuleSourceManifest m;
  auto format = json::get_string(*(*f)[0], "format");
  if (!format) return manifest_shape_fault(format.error());
  m.format = std::move(*format);
  auto identity = json::get_string(*(*f)[1], "identity");
  if (!identity) return manifest_shape_fault(identity.error());
  m.identity = std::move(*identity);
  auto source = detail::decode_module_source(*(*f)[2], "source");
  if (!source) return manifest_shape_fault(source.error());
  m.source = std::move(*source);
  auto contract = detail::decode_kernel_contract(*(*f)[3], "kernel_contract");
  if (!contract) return manifest_shape_fault(contract.error());
  m.kernel_contract = std::move(*contract);
  auto dependencies = json::get_string_array(*(*f)[4], "dependencies");
  if (!dependencies) return manifest_shape_fault(dependencies.error());
  m.dependencies = std::move(*dependencies);
  auto readiness = json::get_string_array(*(*f)[5], "readiness");
  if (!readiness) return manifest_shape_fault(readiness.error());
  m.readiness = std::move(*readiness);
  auto schema = detail::decode_payloads(*(*f)[6], "schema");
  if (!schema) return manifest_shape_fault(schema.error());
  m.schema = std::move(*schema);
  auto repo = detail::decode_payloads(*(*f)[7], "repo");
  if (!repo) return manifest_shape_fault(repo.error());
  m.repo = std::move(*repo);
  return m;
}

namespace {

// Keeps the order given and writes an empty list as [].
void write_strings(json::CompactWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Builds the manifest by position, so the values must follow the field order of ModuleManifest.
// The format is set to the current one and not taken from `m`. Shared fields are copied, which
// leaves `m` usable for the second call.
ModuleManifest current_form(const ModuleSourceManifest& m, std::string parent, std::vector<ModuleDependency> deps,
                            std::vector<std::string> readiness) {
  return ModuleManifest{"kavro.module-manifest/v5", m.identity,      std::move(parent), m.source,
                        m.kernel_contract,          std::move(deps), m.schema,          m.repo,
                        std::move(readiness)};
}

}  // namespace

// Keys are written in the same order as the shape lists them, so equal manifests give equal bytes.
// Nothing is validated here; a field added to the shape must be written here too, or the output
// would no longer parse.
std::string serialize_source_manifest(const ModuleSourceManifest& m) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("format");
  w.string(m.format);
  w.key("identity");
  w.string(m.identity);
  w.key("source");
  detail::write_module_source(w, m.source);
  w.key("kernel_contract");
  detail::write_kernel_contract(w, m.kernel_contract);
  w.key("dependencies");
  write_strings(w, m.dependencies);
  w.key("readiness");
  write_strings(w, m.readiness);
  w.key("schema");
  detail::write_payloads(w, m.schema);
  w.key("repo");
  detail::write_payloads(w, m.repo);
  w.end_object();
  return out;
}

std::expected<ValidatedManifest, ManifestError> resolve_source_manifest(std::string_view bytes,
                                                                        SourceResolution resolution) {
  auto m = parse_source_manifest(bytes);
  if (!m) return std::unexpected(m.error());
  // Judged before the other values, so a manifest of another format is reported as such and not by
  // some rule it breaks.
  if (m->format != kSourceManifestFormat) return fail(ManifestErrc::kUnsupportedSourceFormat);

  // The full check run over the fields present here: a placeholder parent
  // and no dependencies pass, and an empty readiness list is judged last.
  auto present = current_form(*m, "root", {}, m->readiness.empty() ? std::vector<std::string>{"a"} : m->readiness);
  // Nothing from `resolution` has been used up to here.
  if (auto checked = validate_s4_manifest(present); !checked) return std::unexpected(checked.error());

  for (std::size_t i = 0; i < m->dependencies.size(); ++i) {
    const auto& d = m->dependencies[i];
    // Strict order also rules out duplicates: "a", "b" passes, while "b", "a" and "a", "a" both
    // fail because the earlier name is not less than the later one. The test on i keeps the first
    // entry from looking before the start of the list. A module may not depend on itself.
    if (!is_logical_name(d) || d == m->identity || (i > 0 && !bytewise_less(m->dependencies[i - 1], d))) {
      return fail(ManifestErrc::kInvalidDependencies);
    }
  }
  if (!is_module_address(resolution.parent)) return fail(ManifestErrc::kInvalidParent);
  // Has to come before the loop, which indexes both lists with one counter.
  if (resolution.dependencies.size() != m->dependencies.size()) return fail(ManifestErrc::kDependencyMismatch);
  for (std::size_t i = 0; i < m->dependencies.size(); ++i) {
    // Matching is by position, not by set: declared "a", "b" against resolved "b", "a" is a
    // mismatch. The resolved list must therefore follow the declared order.
    if (resolution.dependencies[i].identity != m->dependencies[i]) return fail(ManifestErrc::kDependencyMismatch);
  }
  // The real parent, dependencies and readiness replace the placeholders, so the check below
  // covers values the first pass could not see, such as an empty readiness list.
  auto manifest = current_form(*m, std::move(resolution.parent), std::move(resolution.dependencies), m->readiness);
  if (auto checked = validate_s4_manifest(manifest); !checked) return std::unexpected(checked.error());
  return ValidatedManifest{std::move(manifest), std::nullopt};
}

}  // namespace kavro::deployment
