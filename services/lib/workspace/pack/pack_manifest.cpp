/*
 * Turns manifest JSON into a Manifest and back. Both parsers hand read_manifest to a shared record
 * reader, which calls it with the node and the form, and the nested readers for depends, web and
 * touches receive the same form. Writing goes through render_pack_manifest, so a file on disk and
 * a rendered text agree.
 */
#include "pack/pack_manifest.hpp"

#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

Read<Manifest> read_manifest(const json::Value& node, RecordForm form) {
  // The position of a key in this list is the field number the callback below receives, so
  // "depends" is 5 and "touches" is 7. Moving or inserting a key means changing the case labels
  // and the texts array with it.
  static const json::RecordShape kShape{
      "struct Manifest",
      {{"id"}, {"name"}, {"version"}, {"prefix"}, {"kavro"}, {"depends", false}, {"web", false}, {"touches", false}},
      true,
      false};
  Manifest out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 5:
        return detail::assign(read_depends(v, form), out.depends);
      case 6:
        return detail::assign(read_web(v, form), out.web);
      case 7:
        return detail::assign(read_touches(v, form), out.touches);
      default: {
        // Fields 0 to 4 are the plain texts, in the order of the shape: field 3 is "prefix" and
        // lands in out.prefix. The index stays in range because 5, 6 and 7 have their own cases.
        std::string* const texts[] = {&out.id, &out.name, &out.version, &out.prefix, &out.kavro};
        return detail::assign(detail::read_string(v), *texts[field]);
      }
    }
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest_text(std::string_view text) {
  return detail::record_from_text(text, read_manifest);
}

std::expected<Manifest, std::string> manifest_from_value(const json::Value& value) {
  return detail::record_from_document(value, read_manifest);
}

std::string render_pack_manifest(const Manifest& manifest) {
  json::Value top = detail::text_object({{"id", manifest.id},
                                         {"name", manifest.name},
                                         {"version", manifest.version},
                                         {"prefix", manifest.prefix},
                                         {"kavro", manifest.kavro}});
  // These calls follow the five texts in the order of the shape, which is the key order the
  // rendered manifest keeps.
  write_depends_field(top, manifest.depends);
  write_web_field(top, manifest.web);
  write_touches_field(top, manifest.touches);
  return json::write_pretty(top);
}

std::expected<void, std::string> write_pack_manifest(const std::filesystem::path& path, const Manifest& manifest) {
  auto written = fs::write_file_atomic(path.parent_path(), ".pack-manifest-", path, render_pack_manifest(manifest));
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

}  // namespace kavro::pack
