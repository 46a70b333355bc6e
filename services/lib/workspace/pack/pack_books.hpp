#pragma once
// The pack books of a module (`.kavro/packs/*.json`) read as a whole, with
// the clean-up of books written before `file_hashes` was retired, and the
// removal of one book.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/install_record.hpp"

namespace kavro::pack {

// Every book's record, sorted by id (stable: equal ids keep file-name
// order); empty when `.kavro/packs` is no directory. One unreadable book
// fails the whole call with its I/O, JSON or record reader text. With
// `strip_file_hashes`, a book holding a top-level `file_hashes` is rewritten
// without it (keys sorted, a backup kept until the new bytes are verified);
// the record returned is the one read before the rewrite. Rewrite errors:
// "a pack book name is not UTF-8", "a pack book still has file hashes" or
// the file system's text.
[[nodiscard]] std::expected<std::vector<InstallRecord>, std::string> read_pack_books(
    const std::filesystem::path& module_root, bool strip_file_hashes);

// Removes `.kavro/packs/<id>.json` (a link itself, never its target); no book
// is no error. Errors: "a pack id is empty" or the file system's text.
[[nodiscard]] std::expected<void, std::string> remove_pack_book(const std::filesystem::path& module_root,
                                                                std::string_view id);

}  // namespace kavro::pack
