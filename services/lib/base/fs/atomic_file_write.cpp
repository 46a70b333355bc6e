/*
 * Replaces a file by filling a temporary sibling and renaming it over the target. The path form
 * checks that target and directory agree, opens the directory and hands over to the handle form,
 * which does the writing. There the order matters: mode, bytes and file sync come before the
 * rename, and the directory sync after it. Until the rename succeeds, a failure removes the
 * temporary name.
 */
#include "fs/atomic_file_write.hpp"

#include <cerrno>

#include "crypto/random_bytes.hpp"
#include "fs/detail/descriptor_calls.hpp"
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"

namespace kavro::fs {
namespace {

// Names that all existed before giving up: with 62^6 names per prefix a
// collision at all means a crowded directory, sixteen means something is off.
constexpr int kNameAttempts = 16;

std::unexpected<AtomicWriteFailure> failure(AtomicWriteFailure::Kind kind, Error error) {
  return std::unexpected(AtomicWriteFailure{kind, std::move(error)});
}

}  // namespace

std::string random_name_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string raw = crypto::random_bytes(6);
  std::string out;
  // Each byte picks one character by remainder: 200 % 62 is 14, which is 'o'.
  for (unsigned char c : raw) out += kAlphabet[c % kAlphabet.size()];
  return out;
}

std::expected<void, AtomicWriteFailure> write_file_atomic(const std::filesystem::path& directory,
                                                          std::string_view temp_prefix,
                                                          const std::filesystem::path& target, std::string_view bytes) {
  using Kind = AtomicWriteFailure::Kind;
  std::string name = target.filename().native();
  // The comparison is between path texts, not files on disk: directory "conf" with target "conf/a"
  // passes, but "/srv/conf/a" fails even when both name the same place.
  if (name.empty() || name == "." || name == ".." || (directory / name) != target) {
    return failure(Kind::kWrite, Error::custom("target is not a file in the given directory"));
  }
  auto dir = open_path_nofollow(directory);
  if (!dir) {
    if (dir.error().stage == PathOpenError::Stage::kParentTraversal) {
      return failure(Kind::kWrite, Error::custom("directory path contains parent traversal"));
    }
    return failure(Kind::kWrite, dir.error().error);
  }
  return write_file_atomic(*dir, temp_prefix, name, bytes);
}

std::expected<void, AtomicWriteFailure> write_file_atomic(const DirFd& dir, std::string_view temp_prefix,
                                                          std::string_view name, std::string_view bytes, mode_t mode) {
  using Kind = AtomicWriteFailure::Kind;
  if (!detail::single_component(name)) {
    return failure(Kind::kWrite, Error::custom("target is not a file in the given directory"));
  }
  std::string temp;
  FileFd file;
  for (int attempt = 0;; ++attempt) {
    // Tested before creating, so exactly kNameAttempts names are tried.
    if (attempt == kNameAttempts) {
      return failure(Kind::kWrite, Error::custom("could not allocate a temporary file name"));
    }
    temp = std::string(temp_prefix) + random_name_suffix() + ".tmp";
    auto created = create_exclusive_at(dir, temp, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    // Only a taken name is worth another suffix; other errors, such as a full disk, would just
    // repeat.
    if (created.error().os_error != EEXIST) return failure(Kind::kWrite, created.error());
  }

  // Removes the temporary name on every failure before the rename; its own
  // error is dropped because the first one is what the caller must see.
  auto give_up = [&](Kind kind, Error error) {
    file.close();
    (void)remove_file_at(dir, temp);
    return failure(kind, std::move(error));
  };
  // Set explicitly because the file was created with 0600 whatever mode was asked for, and done
  // before any bytes are written.
  if (auto m = change_mode(file, mode); !m) return give_up(Kind::kWrite, m.error());
  if (auto w = write_all(file, bytes); !w) return give_up(Kind::kWrite, w.error());
  // Must precede the rename; otherwise a crash could leave the target name pointing at contents
  // that never reached the disk.
  if (auto s = sync_file(file); !s) return give_up(Kind::kWrite, s.error());
  file.close();
  // Last step that may use give_up. Once the rename succeeds the temporary name is gone, so a
  // failed directory sync returns through failure() with nothing to remove.
  if (auto r = rename_at(dir, temp, dir, name, RenameMode::kReplace); !r) return give_up(Kind::kPersist, r.error());
  // The rename is only durable once the directory entry is.
  if (auto d = sync_directory(dir); !d) return failure(Kind::kPersist, d.error());
  return {};
}

}  // namespace kavro::fs
