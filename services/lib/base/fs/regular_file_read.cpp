/*
 * Reads one regular file whole or lists the regular files of a tree, working from an open
 * directory descriptor. Each entry is examined first and then opened relative to that descriptor,
 * so the read can check that both steps met the same file. Failures carry a code, the system error
 * if there is one, and the path of the entry.
 */
#include "fs/regular_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::fs {
namespace {

using Code = RegularReadError::Code;

std::unexpected<RegularReadError> fail(Code code, Error e = {}, std::string path = {}) {
  return std::unexpected(RegularReadError{code, std::move(e), std::move(path)});
}

// Depth-first, with one directory descriptor open per level of nesting. The first failure stops
// the whole walk, and walk_regular_files() then drops the paths gathered so far.
std::expected<void, RegularReadError> walk(const DirFd& dir, const std::string& prefix, std::vector<std::string>& out) {
  auto names = list_names(dir);
  if (!names) return fail(Code::kReadFailed, names.error().error, prefix);
  for (const auto& name : *names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    auto st = status_at(dir, name);
    if (!st) return fail(Code::kStatusFailed, st.error(), rel);
    // Gone since the listing: nothing to read there.
    if (!st->has_value()) return fail(Code::kStatusFailed, Error::from_errno(ENOENT), rel);
    if (S_ISDIR((*st)->st_mode)) {
      auto child = open_directory_at(dir, name);
      if (!child) return fail(Code::kReadFailed, child.error(), rel);
      auto walked = walk(*child, rel, out);
      if (!walked) return walked;
    } else if (S_ISREG((*st)->st_mode)) {
      out.push_back(std::move(rel));
    } else {
      return fail(Code::kNotRegular, {}, rel);
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, RegularReadError> read_whole_regular_file_at(const DirFd& dir, std::string_view name,
                                                                        std::uint64_t limit) {
  // An owned copy, because openat() needs a NUL-terminated name and a string_view does not promise
  // one.
  std::string path(name);
  auto st = status_at(dir, name);
  if (!st) return fail(Code::kStatusFailed, st.error(), path);
  if (!st->has_value()) return fail(Code::kStatusFailed, Error::from_errno(ENOENT), path);
  if (!S_ISREG((*st)->st_mode)) return fail(Code::kNotRegular, {}, path);
  auto size = static_cast<std::uint64_t>((*st)->st_size);
  if (size > limit) return fail(Code::kTooLarge, {}, path);
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the status
    // call.
    fd = ::openat(dir.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Code::kReadFailed, Error::from_errno(errno), path);
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(Code::kReadFailed, Error::from_errno(errno), path);
  // The entry may have been swapped between the status and the open.
  if (opened.st_dev != (*st)->st_dev || opened.st_ino != (*st)->st_ino || !S_ISREG(opened.st_mode)) {
    return fail(Code::kNotRegular, {}, path);
  }
  // The size has passed the limit check, so `limit` also bounds this allocation.
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Code::kReadFailed, Error::from_errno(errno), path);
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  // One more byte tells a file that grew since it was examined.
  char extra = 0;
  ssize_t more = 0;
  do {
    more = ::read(fd, &extra, 1);
  } while (more < 0 && errno == EINTR);
  // With 100 bytes examined, an end after 80 and a 101st byte are both refused, so no cut-off
  // content is returned.
  if (done != out.size() || more != 0) return fail(Code::kSizeChanged, {}, path);
  return out;
}

std::expected<std::vector<std::string>, RegularReadError> walk_regular_files(const DirFd& dir) {
  std::vector<std::string> out;
  auto walked = walk(dir, "", out);
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace kavro::fs
