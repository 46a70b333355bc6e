/*
 * Converts module manifests between parsed JSON values and their structs, in a current and a
 * legacy form. Decoding matches an object against a fixed record shape, then reads its fields by
 * position and returns a ShapeError with the path of the fault. Writing emits the same members in
 * the same order as the shapes list them. Both forms share decode_common() and write_head(), and
 * differ in the extra "build" list of the legacy form. Only structure and member types are dealt
 * with here; the code applies no rule to the text of paths, commits or digests.
 */
#include "deployment/detail/manifest_json.hpp"

#include <utility>

#include "error/try.hpp"

namespace kavro::deployment::detail {
namespace {

using json::Fields;
using json::RecordShape;
using json::ShapeError;
using json::Value;

// The order of names here is the order of the fields that match_record() hands back:
// decode_source() reads index 0 as the repository, 1 as the commit and 2 as the root. Reordering
// the list without changing the decoder would silently swap strings. The same holds for the other
// shapes. As a function-local static, the shape is built once, on first use.
const RecordShape& source_shape() {
  static const RecordShape shape{"struct ModuleSource", {{"repository"}, {"commit"}, {"root"}}, true};
  return shape;
}
const RecordShape& contract_shape() {
  static const RecordShape shape{"struct KernelContractRequirement", {{"identity"}, {"format"}, {"sha256"}}, true};
  return shape;
}
const RecordShape& dependency_shape() {
  static const RecordShape shape{"struct ModuleDependency", {{"identity"}, {"release"}}, true};
  return shape;
}
// Shared by the "schema", "repo" and legacy "build" lists through decode_payloads().
const RecordShape& payload_shape() {
  static const RecordShape shape{"struct ModulePayload", {{"path"}, {"sha256"}}, true};
  return shape;
}
// Nine members, so "readiness" has index 8, the number decode_manifest() passes to
// decode_common(). A member inserted before it shifts that index, and one inserted among the first
// eight breaks the fixed indexes in decode_common().
const RecordShape& manifest_shape() {
  static const RecordShape shape{"struct ModuleManifest",
                                 {{"format"},
                                  {"identity"},
                                  {"parent"},
                                  {"source"},
                                  {"kernel_contract"},
                                  {"dependencies"},
                                  {"schema"},
                                  {"repo"},
                                  {"readiness"}},
                                 true};
  return shape;
}
// The first eight members match manifest_shape() position for position, which is what lets
// decode_common() serve both. "build" then takes index 8 and pushes "readiness" to 9.
const RecordShape& legacy_shape() {
  static const RecordShape shape{"struct LegacyModuleManifest",
                                 {{"format"},
                                  {"identity"},
                                  {"parent"},
                                  {"source"},
                                  {"kernel_contract"},
                                  {"dependencies"},
                                  {"schema"},
                                  {"repo"},
                                  {"build"},
                                  {"readiness"}},
                                 true};
  return shape;
}

// The path argument is the location of this object in the document and is used only to place
// faults: with "source", a bad commit is reported at "source.commit".
std::expected<ModuleSource, ShapeError> decode_source(const Value& v, std::string_view path) {
  auto f = json::match_record(v, source_shape(), path);
  if (!f) return std::unexpected(f.error());
  ModuleSource out;
  KAVRO_TRY(out.repository, json::get_string(*(*f)[0], json::member_path(path, "repository")));
  KAVRO_TRY(out.commit, json::get_string(*(*f)[1], json::member_path(path, "commit")));
  KAVRO_TRY(out.root, json::get_string(*(*f)[2], json::member_path(path, "root")));
  return out;
}

std::expected<KernelContractRequirement, ShapeError> decode_contract(const Value& v, std::string_view path) {
  auto f = json::match_record(v, contract_shape(), path);
  if (!f) return std::unexpected(f.error());
  KernelContractRequirement out;
  KAVRO_TRY(out.identity, json::get_string(*(*f)[0], json::member_path(path, "identity")));
  KAVRO_TRY(out.format, json::get_string(*(*f)[1], json::member_path(path, "format")));
  KAVRO_TRY(out.sha256, json::get_string(*(*f)[2], json::member_path(path, "sha256")));
  return out;
}

// Every item of an array read as one record of `shape` by `read_item`,
// with faults located at the item ("outputs[2].path").
template <typename T, typename ReadItem>
std::expected<std::vector<T>, ShapeError> decode_record_array(const Value& v, std::string_view path,
                                                              const RecordShape& shape, ReadItem read_item) {
  auto items = json::get_array(v, path);
  if (!items) return std::unexpected(items.error());
  std::vector<T> out;
  out.reserve((*items)->size());
  // The shape is matched before read_item runs, so the readers can index the fields directly. The
  // first bad item ends the loop and the items read so far are dropped, so a caller gets the full
  // list or an error. An empty array gives an empty vector.
  for (std::size_t i = 0; i < (*items)->size(); ++i) {
    // Kept in a named string because both the shape check and the reader use it. For the second
    // dependency it is "dependencies[1]", and its reader extends it to "dependencies[1].release".
    std::string at = json::item_path(path, i);
    auto f = json::match_record((**items)[i], shape, at);
    if (!f) return std::unexpected(f.error());
    auto item = read_item(*f, at);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Supplies the element type, shape and field reader; the walk over the array and its error
// handling are in decode_record_array().
std::expected<std::vector<ModuleDependency>, ShapeError> decode_dependencies(const Value& v, std::string_view path) {
  return decode_record_array<ModuleDependency>(
      v, path, dependency_shape(),
      [](const Fields& f, const std::string& at) -> std::expected<ModuleDependency, ShapeError> {
        ModuleDependency d;
        KAVRO_TRY(d.identity, json::get_string(*f[0], json::member_path(at, "identity")));
        KAVRO_TRY(d.release, json::get_string(*f[1], json::member_path(at, "release")));
        return d;
      });
}

// The nine members both generations share, read from fields in the current
// order; `readiness_index` differs because the legacy form has `build`.
template <typename Manifest>
std::expected<void, ShapeError> decode_common(const Fields& f, std::size_t readiness_index, Manifest& out) {
  // Members are read in this order and the first fault wins, so a manifest with several bad
  // members reports just the earliest one. On failure the manifest may be partly filled, and both
  // callers return the error instead of it.
  KAVRO_TRY(out.format, json::get_string(*f[0], "format"));
  KAVRO_TRY(out.identity, json::get_string(*f[1], "identity"));
  KAVRO_TRY(out.parent, json::get_string(*f[2], "parent"));
  KAVRO_TRY(out.source, decode_source(*f[3], "source"));
  KAVRO_TRY(out.kernel_contract, decode_contract(*f[4], "kernel_contract"));
  KAVRO_TRY(out.dependencies, decode_dependencies(*f[5], "dependencies"));
  KAVRO_TRY(out.schema, decode_payloads(*f[6], "schema"));
  KAVRO_TRY(out.repo, decode_payloads(*f[7], "repo"));
  // The one index that depends on the form: 8 for the current manifest and 9 for the legacy one.
  KAVRO_TRY(out.readiness, json::get_string_array(*f[readiness_index], "readiness"));
  return {};
}

// Member order is part of the output, since the writer receives the keys as they are called here.
// Keep it in step with source_shape().
void write_source(json::CompactWriter& w, const ModuleSource& s) {
  w.begin_object();
  w.key("repository");
  w.string(s.repository);
  w.key("commit");
  w.string(s.commit);
  w.key("root");
  w.string(s.root);
  w.end_object();
}

void write_contract(json::CompactWriter& w, const KernelContractRequirement& k) {
  w.begin_object();
  w.key("identity");
  w.string(k.identity);
  w.key("format");
  w.string(k.format);
  w.key("sha256");
  w.string(k.sha256);
  w.end_object();
}

// Entries are written in the vector's own order, with no sorting or removal of duplicates. An
// empty list still produces the key's value as an empty array.
void write_dependencies(json::CompactWriter& w, const std::vector<ModuleDependency>& deps) {
  w.begin_array();
  for (const auto& d : deps) {
    w.begin_object();
    w.key("identity");
    w.string(d.identity);
    w.key("release");
    w.string(d.release);
    w.end_object();
  }
  w.end_array();
}

// Writes the eight leading members into an object that the caller has already opened and must
// close. It stops before "readiness" because the legacy form puts "build" in between.
template <typename Manifest>
void write_head(json::CompactWriter& w, const Manifest& m) {
  w.key("format");
  w.string(m.format);
  w.key("identity");
  w.string(m.identity);
  w.key("parent");
  w.string(m.parent);
  w.key("source");
  write_source(w, m.source);
  w.key("kernel_contract");
  write_contract(w, m.kernel_contract);
  w.key("dependencies");
  write_dependencies(w, m.dependencies);
  w.key("schema");
  write_payloads(w, m.schema);
  w.key("repo");
  write_payloads(w, m.repo);
}

// Kept apart from write_head() so that the legacy writer can place "build" ahead of it; it too
// needs an open object.
void write_readiness(json::CompactWriter& w, const std::vector<std::string>& readiness) {
  w.key("readiness");
  w.begin_array();
  for (const auto& r : readiness) w.string(r);
  w.end_array();
}

}  // namespace

// The path names the list being read, so a fault in a digest of the first "repo" entry is located
// at "repo[0].sha256".
std::expected<std::vector<ModulePayload>, ShapeError> decode_payloads(const Value& v, std::string_view path) {
  return decode_record_array<ModulePayload>(
      v, path, payload_shape(), [](const Fields& f, const std::string& at) -> std::expected<ModulePayload, ShapeError> {
        ModulePayload p;
        KAVRO_TRY(p.path, json::get_string(*f[0], json::member_path(at, "path")));
        KAVRO_TRY(p.sha256, json::get_string(*f[1], json::member_path(at, "sha256")));
        return p;
      });
}

// Matched without a path because this is the top-level object; its members are therefore located
// by their bare names, such as "parent".
std::expected<ModuleManifest, ShapeError> decode_manifest(const Value& v) {
  auto f = json::match_record(v, manifest_shape());
  if (!f) return std::unexpected(f.error());
  ModuleManifest out;
  // Index 8 is the last position in manifest_shape().
  auto common = decode_common(*f, 8, out);
  if (!common) return std::unexpected(common.error());
  return out;
}

std::expected<LegacyModuleManifest, ShapeError> decode_legacy_manifest(const Value& v) {
  auto f = json::match_record(v, legacy_shape());
  if (!f) return std::unexpected(f.error());
  LegacyModuleManifest out;
  // Index 9 skips over "build", which is read separately below because ModuleManifest is not given
  // that member.
  auto common = decode_common(*f, 9, out);
  if (!common) return std::unexpected(common.error());
  // Read after the shared members, so when both "readiness" and "build" are faulty the fault in
  // "readiness" is the one returned, although "build" stands earlier in the shape.
  KAVRO_TRY(out.build, decode_payloads(*(*f)[8], "build"));
  return out;
}

// This and the next three functions expose the file-local helpers, so a source or contract
// embedded elsewhere is read and written exactly as in a manifest. The caller supplies the path at
// which faults are to be located.
std::expected<ModuleSource, ShapeError> decode_module_source(const Value& v, std::string_view path) {
  return decode_source(v, path);
}
std::expected<KernelContractRequirement, ShapeError> decode_kernel_contract(const Value& v, std::string_view path) {
  return decode_contract(v, path);
}
void write_module_source(json::CompactWriter& w, const ModuleSource& s) { write_source(w, s); }
void write_kernel_contract(json::CompactWriter& w, const KernelContractRequirement& k) { write_contract(w, k); }

// Writes a complete array value but no key, so the caller must have written the key if the array
// is a member of an object.
void write_payloads(json::CompactWriter& w, const std::vector<ModulePayload>& payloads) {
  w.begin_array();
  for (const auto& p : payloads) {
    w.begin_object();
    w.key("path");
    w.string(p.path);
    w.key("sha256");
    w.string(p.sha256);
    w.end_object();
  }
  w.end_array();
}

// Opens and closes the object around the two partial writers. The resulting order, eight head
// members and then "readiness", is that of manifest_shape().
void write_manifest(json::CompactWriter& w, const ModuleManifest& m) {
  w.begin_object();
  write_head(w, m);
  write_readiness(w, m.readiness);
  w.end_object();
}

void write_legacy_manifest(json::CompactWriter& w, const LegacyModuleManifest& m) {
  w.begin_object();
  write_head(w, m);
  // "build" goes between "repo" and "readiness", its place in legacy_shape(). Moving it would
  // change the written text even though the values stay the same.
  w.key("build");
  write_payloads(w, m.build);
  write_readiness(w, m.readiness);
  w.end_object();
}

}  // namespace kavro::deployment::detail
