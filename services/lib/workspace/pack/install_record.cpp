/*
 * Converts install records to and from JSON and stores each as a pack book under the module root.
 * Both readers run read_book, which matches keys against book_shape and hands each value to
 * read_book_field. Both writers start from install_record_in_file_order, so the file and the
 * tool's reply carry the same members in different orders. write_install_record goes down from the
 * module root one opened folder at a time and then replaces the book. The unit row is read by the
 * same helpers with a shape of one key.
 */
#include "pack/install_record.hpp"

#include <cerrno>

#include "fs/atomic_file_write.hpp"
#include "fs/dir_fd.hpp"
#include "json/pretty_writer.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_paths.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

// Each enumerator is the position of its key in book_shape, so both lists must keep the same
// order: kBookWeb is 11 and "web" is the twelfth key there. The plain text members must also stay
// first, as the default case of read_book_field uses the position as an array index.
enum BookField : std::size_t {
  kBookId,
  kBookName,
  kBookDeclaredPrefix,
  kBookBoundPrefix,
  kBookRepository,
  kBookSourceRef,
  kBookCommit,
  kBookVersion,
  kBookInstalledAt,
  kBookObjects,
  kBookDepends,
  kBookWeb,
  kBookTouches,
  kBookRewritten,
  kBookPendingCommit,
  kBookPendingPaths,
  kBookFrontendCommit,
  kBookAudienceOverride,
};

// Built once, on first use, and shared by later reads. Keys marked false may be missing from a
// book. A new member needs a key here, an enumerator at the same position, a case in
// read_book_field unless it is plain text, and a line in install_record_in_file_order; without the
// last it would be read but lost on the next write.
const json::RecordShape& book_shape() {
  static const json::RecordShape shape{"struct InstallRecord",
                                       {{"id"},
                                        {"name"},
                                        {"declared_prefix"},
                                        {"bound_prefix"},
                                        {"repository"},
                                        {"source_ref"},
                                        {"commit"},
                                        {"version"},
                                        {"installed_at"},
                                        {"objects"},
                                        {"depends"},
                                        {"web", false},
                                        {"touches"},
                                        {"rewritten"},
                                        {"pending_commit", false},
                                        {"pending_paths", false},
                                        {"frontend_commit", false},
                                        {"audience_override", false}},
                                       false,
                                       true};
  return shape;
}

// Stores one value in the member its position names. On a fault the error goes back through
// read_book, which drops the partly filled record, so callers get a whole record or none.
Read<void> read_book_field(InstallRecord& out, std::size_t field, const json::Value& v, RecordForm form) {
  switch (field) {
    // Has its own case because the word is checked before it is stored; the fault is made from `v`
    // so that it can point at the offending value.
    case kBookBoundPrefix: {
      auto prefix = detail::read_string(v);
      if (!prefix) return std::unexpected(std::move(prefix.error()));
      if (!is_lowercase_word(*prefix)) {
        return std::unexpected(detail::fault_at(v, "a pack book has an invalid bound prefix"));
      }
      out.bound_prefix = std::move(*prefix);
      return {};
    }
    case kBookObjects:
      return detail::assign(read_schema_objects(v, form), out.objects);
    case kBookDepends:
      return detail::assign(read_depends(v, form), out.depends);
    case kBookWeb:
      return detail::assign(read_web(v, form), out.web);
    case kBookTouches:
      return detail::assign(read_touches(v, form), out.touches);
    case kBookRewritten:
      return detail::assign(detail::read_bool(v), out.rewritten);
    case kBookPendingCommit:
      return detail::assign(detail::read_optional_string(v), out.pending_commit);
    case kBookPendingPaths:
      return detail::assign(detail::read_string_list(v), out.pending_paths);
    case kBookFrontendCommit:
      return detail::assign(detail::read_optional_string(v), out.frontend_commit);
    case kBookAudienceOverride:
      return detail::assign(read_audience_overrides(v, form), out.audience_override);
    // The position picks the target directly: kBookCommit is 6 and texts[6] is out.commit.
    // bound_prefix keeps its slot although its own case handles it; without that slot, position 4
    // would write the repository into source_ref and position 8 would run past the array.
    default: {
      std::string* const texts[] = {&out.id,           &out.name,       &out.declared_prefix,
                                    &out.bound_prefix, &out.repository, &out.source_ref,
                                    &out.commit,       &out.version,    &out.installed_at};
      return detail::assign(detail::read_string(v), *texts[field]);
    }
  }
}

Read<InstallRecord> read_book(const json::Value& node, RecordForm form) {
  InstallRecord out;
  auto ok = detail::read_record(node, book_shape(), form, [&](std::size_t field, const json::Value& v) {
    return read_book_field(out, field, v, form);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Opens `name` in `parent`, creating it first when missing; a link there is
// refused by the open.
std::expected<fs::DirFd, fs::Error> enter_directory(const fs::DirFd& parent, std::string_view name) {
  // 0777: the umask narrows it, as for any folder the module keeps.
  constexpr mode_t kMode = 0777;
  // An existing entry is no error here, whether it was there before or another process has just
  // made it; the open that follows decides whether it can be used as a folder.
  if (auto made = fs::create_directory_at(parent, name, kMode); !made && made.error().os_error != EEXIST) {
    return std::unexpected(made.error());
  }
  return fs::open_directory_at(parent, name);
}

}  // namespace

std::expected<InstallRecord, std::string> parse_install_record(std::string_view text) {
  return detail::record_from_text(text, read_book);
}

// Shares read_book with the text reader, so a rule added there holds for files and stored
// documents alike.
std::expected<InstallRecord, std::string> deserialize_install_record(const json::Value& value) {
  return detail::record_from_document(value, read_book);
}

namespace {

// The book's members in the order the file writes them.
json::Value install_record_in_file_order(const InstallRecord& record) {
  // Members appear in the file in the order they are added, so moving a line here changes the text
  // of every book written afterwards.
  json::Value top = detail::text_object({{"id", record.id},
                                         {"name", record.name},
                                         {"declared_prefix", record.declared_prefix},
                                         {"bound_prefix", record.bound_prefix},
                                         {"repository", record.repository},
                                         {"source_ref", record.source_ref},
                                         {"commit", record.commit},
                                         {"version", record.version},
                                         {"installed_at", record.installed_at}});
  write_objects_field(top, record.objects);
  write_depends_field(top, record.depends);
  // Called without a test, unlike the optional members below, because an absent `web` is still
  // written, as null.
  write_web_field(top, record.web);
  write_touches_field(top, record.touches);
  detail::add_member(top, "rewritten", json::Value::boolean(record.rewritten));
  // The test is for presence and not content, so a pending commit that holds an empty string is
  // still written. Leaving out an absent member loses nothing, since reading a book without the
  // key keeps the member's default.
  if (record.pending_commit) detail::add_member(top, "pending_commit", json::Value::string(*record.pending_commit));
  if (!record.pending_paths.empty()) {
    detail::add_member(top, "pending_paths", detail::string_list_value(record.pending_paths));
  }
  if (record.frontend_commit) detail::add_member(top, "frontend_commit", json::Value::string(*record.frontend_commit));
  if (!record.audience_override.empty()) write_audience_override_field(top, record.audience_override);
  return top;
}

}  // namespace

std::string render_install_record(const InstallRecord& record) {
  return json::write_pretty(install_record_in_file_order(record));
}

// Sorting changes only the order: the file begins with "id", while this value begins with
// "audience_override" when there is one and with "bound_prefix" otherwise.
json::Value install_record_to_value(const InstallRecord& record) {
  return detail::in_byte_order(install_record_in_file_order(record));
}

// Each folder is opened relative to the handle of the one above it, not by its full path again, so
// all steps stay in the tree first opened. A failure part way leaves the folders already made in
// place.
std::expected<void, std::string> write_install_record(const std::filesystem::path& module_root,
                                                      const InstallRecord& record) {
  // The id becomes the file name, "crm" giving "crm.json", so it is checked before any folder is
  // opened or created.
  if (auto id = validate_pack_id_segment(record.id); !id) return std::unexpected(id.error());
  auto root = fs::open_path_nofollow(module_root);
  if (!root) return std::unexpected(root.error().error.text());
  auto kavro = enter_directory(*root, ".kavro");
  if (!kavro) return std::unexpected(kavro.error().text());
  auto packs = enter_directory(*kavro, "packs");
  if (!packs) return std::unexpected(packs.error().text());
  // The record is rendered to text before the call begins, so no file is touched until the whole
  // content is ready.
  auto written = fs::write_file_atomic(*packs, ".pack-book-", record.id + ".json", render_install_record(record));
  if (!written) return std::unexpected(written.error().error.text());
  return {};
}

std::expected<UnitRow, std::string> unit_row_from_value(std::string_view text) {
  // The return type is spelled out because the body returns both an unexpected error and a plain
  // UnitRow, from which no single type could be deduced.
  return detail::record_from_text(text, [](const json::Value& node, RecordForm form) -> Read<UnitRow> {
    static const json::RecordShape kShape{"struct UnitRow", {{"path"}}, false, true};
    UnitRow out;
    // The position is ignored because the shape has one key, "path".
    auto ok = detail::read_record(node, kShape, form, [&](std::size_t, const json::Value& v) {
      return detail::assign(detail::read_string(v), out.path);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  });
}

}  // namespace kavro::pack
