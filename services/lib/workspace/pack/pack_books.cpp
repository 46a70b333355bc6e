/*
 * Reads the pack books of a module into records, rewrites those that still hold file hashes when
 * asked to, and deletes single books. Reading goes in phases: collect the file names, sort them,
 * parse every book, and only then rewrite, so a book that cannot be parsed stops the call before a
 * file is changed. A rewrite keeps a backup beside the book until the new text has been read back.
 */
#include "pack/pack_books.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_paths.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;

namespace {

// The extension rule of the book directory: the text after the last dot,
// where a dot at the very start of the name does not count.
bool has_json_extension(const std::string& name) {
  // "a.json" counts and ".json" does not. A backup such as ".a.json.original" ends in "original",
  // so a leftover one is not read as a book.
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

bool holds_file_hashes(const json::Value& value) { return value.is_object() && value.find("file_hashes") != nullptr; }

std::string failure_text(const fs::AtomicWriteFailure& failure) { return failure.error.text(); }

std::expected<void, std::string> write_beside(const stdfs::path& directory, const std::string& name,
                                              std::string_view bytes) {
  auto written = fs::write_file_atomic(directory, ".pack-book-", directory / name, bytes);
  if (!written) return std::unexpected(failure_text(written.error()));
  return {};
}

// Puts a legacy book's bytes aside, replaces the book with the same object
// without `file_hashes`, and only drops the copy once the new book reads
// back whole; a failed check restores the old bytes.
std::expected<void, std::string> rewrite_legacy_book(const stdfs::path& book, json::Value parsed) {
  auto& members = parsed.members();
  // Removes every member of that name, since the parsed value may hold duplicates.
  std::erase_if(members, [](const json::Member& m) { return m.name == "file_hashes"; });
  // The bytes are taken from disk again because the backup must be the exact old text, which the
  // parsed value cannot give back.
  auto original = detail::read_whole_file(book);
  if (!original) return std::unexpected(original.error());
  const auto name = book.filename().string();
  if (!text::is_valid_utf8(name)) return std::unexpected(std::string("a pack book name is not UTF-8"));
  const auto directory = book.parent_path();
  const auto backup_name = fmt::format(".{}.original", name);
  // The backup must be written before the book is replaced; if it fails, the book has not been
  // touched.
  if (auto saved = write_beside(directory, backup_name, *original); !saved) return saved;
  if (auto replaced = write_beside(directory, name, json::write_pretty_sorted(parsed)); !replaced) return replaced;

  auto again = detail::read_whole_file(book);
  if (!again) return std::unexpected(again.error());
  auto reread = json::read(*again);
  if (!reread) return std::unexpected(reread.error().text());
  // Besides the missing hashes, the new text must still be an object with an `id`, so a damaged
  // rewrite is not accepted.
  if (holds_file_hashes(*reread) || !reread->is_object() || reread->find("id") == nullptr) {
    std::error_code ec;
    // Renaming the backup over the book restores the old bytes and uses up the backup in one step.
    stdfs::rename(directory / backup_name, book, ec);
    if (ec) return std::unexpected(ec.message());
    return std::unexpected(std::string("a pack book still has file hashes"));
  }
  std::error_code ec;
  stdfs::remove(directory / backup_name, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::expected<std::vector<InstallRecord>, std::string> read_pack_books(const stdfs::path& module_root,
                                                                       bool strip_file_hashes) {
  const auto directory = module_root / ".kavro/packs";
  std::error_code ec;
  if (!stdfs::is_directory(directory, ec)) return std::vector<InstallRecord>{};
  std::vector<stdfs::path> books;
  stdfs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(ec.message());
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (has_json_extension(it->path().filename().string())) books.push_back(it->path());
  }
  // An increment that fails turns the iterator into the end iterator, so the loop stops and the
  // error is found here.
  if (ec) return std::unexpected(ec.message());
  // Directory order is unspecified. Sorting by name fixes which bad book is reported first and how
  // records with equal ids are ordered later.
  std::sort(books.begin(), books.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename().string() < b.filename().string(); });

  std::vector<InstallRecord> records;
  std::vector<json::Value> parsed;
  for (const auto& book : books) {
    auto text = detail::read_whole_file(book);
    if (!text) return std::unexpected(text.error());
    // Repeated members are kept, so the value handed to a rewrite has not already lost any.
    auto value = json::read(*text, json::ReadOptions{json::DuplicateMembers::kKeep});
    if (!value) return std::unexpected(value.error().text());
    auto record = parse_install_record(*text);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
    parsed.push_back(std::move(*value));
  }
  if (strip_file_hashes) {
    // `parsed` and `books` share their index, so neither may be reordered before this loop ends.
    for (std::size_t i = 0; i < books.size(); ++i) {
      if (!holds_file_hashes(parsed[i])) continue;
      if (auto rewritten = rewrite_legacy_book(books[i], std::move(parsed[i])); !rewritten) {
        return std::unexpected(rewritten.error());
      }
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const InstallRecord& a, const InstallRecord& b) { return a.id < b.id; });
  return records;
}

std::expected<void, std::string> remove_pack_book(const stdfs::path& module_root, std::string_view id) {
  // Checked before the id becomes part of a path that is then deleted.
  if (auto valid = validate_pack_id_segment(id); !valid) return valid;
  const auto book = pack_book_path(module_root, id);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as a book and is
  // removed.
  if (!stdfs::exists(stdfs::symlink_status(book, ec))) return {};
  // remove returns false without an error when the book vanished in the meantime, which is success
  // too.
  if (!stdfs::remove(book, ec) && ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace kavro::pack
