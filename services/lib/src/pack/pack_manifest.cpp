/*
 * Turns a pack manifest into JSON and back. Text and parsed values share read_manifest, which
 * reads the five plain strings itself and passes depends, web and touches to their own readers.
 * The strings are taken as they come: parse_pack_manifest applies the rules on words and versions,
 * so a Manifest from manifest_from_value has not met them. Writing goes through
 * render_pack_manifest and then an atomic file write.
 */
#include "pack/pack_manifest.hpp"

#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

Read<Manifest> read_manifest(const json::Value& node, RecordForm form) {
  // Positions in this list are the field numbers in the switch below: 0 to 4 are strings, 5 to 7
  // nested data. A new member before depends shifts the case labels and needs a slot in texts.
  static const json::RecordShape kShape{
      "struct Manifest",
      {{"id"}, {"name"}, {"version"}, {"prefix"}, {"kavro"}, {"depends", false}, {"web", false}, {"touches", false}},
      true,
      false};
  Manifest out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) -> Read<void> {
    switch (field) {
      case 5: {
        auto depends = read_depends(v, form);
        if (!depends) return std::unexpected(std::move(depends.error()));
        out.depends = std::move(*depends);
        return {};
      }
      case 6: {
        auto web = read_web(v, form);
        if (!web) return std::unexpected(std::move(web.error()));
        out.web = std::move(*web);
        return {};
      }
      case 7: {
        auto touches = read_touches(v, form);
        if (!touches) return std::unexpected(std::move(touches.error()));
        out.touches = std::move(*touches);
        return {};
      }
      default: {
        auto text = detail::read_string(v);
        if (!text) return std::unexpected(std::move(text.error()));
        // Five slots for fields 0 to 4; the cases above keep 5 to 7 from indexing past the end.
        std::string* const texts[] = {&out.id, &out.name, &out.version, &out.prefix, &out.kavro};
        *texts[field] = std::move(*text);
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest_text(std::string_view text) {
  // Keeps repeated members so that read_record meets them instead of the parser settling them.
  auto tree = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!tree) return std::unexpected(tree.error().text());
  auto manifest = read_manifest(*tree, RecordForm::kText);
  if (!manifest) return std::unexpected(manifest.error().text(RecordForm::kText));
  return std::move(*manifest);
}

std::expected<Manifest, std::string> manifest_from_value(const json::Value& value) {
  auto manifest = read_manifest(value, RecordForm::kDocument);
  if (!manifest) return std::unexpected(manifest.error().text(RecordForm::kDocument));
  return std::move(*manifest);
}

// Writes the manifest as given; a malformed version or id is not refused here.
std::string render_pack_manifest(const Manifest& manifest) {
  json::Value top = json::Value::object({});
  detail::add_member(top, "id", json::Value::string(manifest.id));
  detail::add_member(top, "name", json::Value::string(manifest.name));
  detail::add_member(top, "version", json::Value::string(manifest.version));
  detail::add_member(top, "prefix", json::Value::string(manifest.prefix));
  detail::add_member(top, "kavro", json::Value::string(manifest.kavro));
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
