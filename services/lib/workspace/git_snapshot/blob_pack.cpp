/*
 * Copies captured files into scratch files and streams those copies into one git fast-import
 * process, then maps each streamed path to its blob id. capture_blob reads, hashes and, if asked,
 * re-reads a file before handing the copy to stream_blob, which starts the importer on first use
 * and gives the path the next mark. finish_blob_pack ends the stream, waits for the importer and
 * only then reads the marks file. The order of BlobPack's marked paths links the two halves: a
 * mark is a position in that list.
 */
#include "git_snapshot/blob_pack.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "crypto/sha256_stream.hpp"
#include "git_snapshot/capture_errors.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "git_snapshot/projectable_path.hpp"
#include "git_snapshot/store_upkeep.hpp"
#include "git_snapshot/text_check.hpp"
#include "text/utf8.hpp"

namespace kavro::git_snapshot {
namespace {

using repo::repo_message_error;
using repo::RepoCommitError;

constexpr std::size_t kReadChunk = 65536;
constexpr std::string_view kMarksName = "blob-marks";

// An unnamed file in the command root's directory; where the file system
// cannot make one, a random name removed at once.
std::expected<fs::FileFd, int> create_scratch(const GitCommandRoot& root) {
  int fd = ::openat(root.directory_fd().get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fs::FileFd(fd);
  // These codes mean that unnamed files are not supported here, so the named way is tried. Any
  // other error, such as a full disk, would hit that way too and is returned.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  std::string pattern = (root.directory() / "scratch-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // The descriptor is owned before the unlink, so a failed unlink still closes it.
  fs::FileFd file(fd);
  if (::unlink(pattern.c_str()) != 0) return std::unexpected(errno);
  return file;
}

std::expected<void, int> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the rest is offered again. A write of zero bytes
    // counts as EIO, since retrying it could loop forever.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ":" and a decimal mark of at least 1 (a leading '+' allowed).
std::optional<std::uint64_t> mark_number(std::string_view text) {
  if (!text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits must fill the whole text and fit 64 bits, so ":12x" is refused. Zero is refused
  // because marks start at 1 and the caller subtracts 1 to get an index.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<CapturedFile, RepoCommitError> capture_blob(BlobPack& pack, std::string_view path,
                                                          const fs::FileFd& source, std::uint64_t limit,
                                                          const BlobSettled& settled) {
  // One scratch file serves all attempts; it is emptied before a re-read.
  auto scratch = create_scratch(*pack.root_);
  if (!scratch) return io_failure("create captured blob scratch", scratch.error());
  if (!pack.buffer_) pack.buffer_ = std::make_unique<char[]>(kReadChunk);
  char* buffer = pack.buffer_.get();

  for (int attempt = 1;; ++attempt) {
    crypto::Sha256Stream digest;
    TextCheck text;
    std::uint64_t total = 0;
    while (total < limit) {
      // Never asks for more than the limit leaves: with a limit of 100000 and full reads, the
      // first asks for 65536 bytes and the second for 34464. A limit of 0 reads nothing and
      // records an empty file.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit - total));
      const ssize_t n = ::read(source.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_failure("read module snapshot", errno);
      if (n == 0) break;
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      // The scratch copy, the digest and the text check are all fed the same chunk, so the record
      // describes the copy even if the file changes meanwhile.
      if (auto copied = write_whole(scratch->get(), chunk); !copied) {
        return io_failure("capture module Git blob", copied.error());
      }
      digest.update(chunk);
      text.feed(chunk);
      total += static_cast<std::uint64_t>(n);
    }
    CapturedFile record{std::string(path), crypto::hex_lower(digest.finish()), total, text.finish()};
    if (settled) {
      // The answer has three forms: an error ends the capture, an empty optional accepts the copy,
      // and a number asks for another read with that limit.
      auto again = settled(record);
      if (!again) return std::unexpected(std::move(again.error()));
      if (*again) {
        // Attempts count from 1, so with four allowed the file is re-read at most three times.
        if (attempt >= kBlobReadAttempts)
          return std::unexpected(repo_message_error("repo file changed during snapshot"));
        if (::lseek(source.get(), 0, SEEK_SET) != 0) return io_failure("read module snapshot", errno);
        // Both steps are needed. Without the rewind the new bytes would land after the old length;
        // without the truncation a shorter re-read would keep the old tail and no longer match its
        // record.
        if (::lseek(scratch->get(), 0, SEEK_SET) != 0 || ::ftruncate(scratch->get(), 0) != 0) {
          return io_failure("capture module Git blob", errno);
        }
        limit = **again;
        continue;
      }
    }
    return stream_blob(pack, std::move(record), *scratch);
  }
}

std::expected<CapturedFile, RepoCommitError> stream_blob(BlobPack& pack, CapturedFile record,
                                                         const fs::FileFd& scratch) {
  const std::uint64_t total = record.byte_size;
  const std::string_view path = record.path;
  // Returns before a mark is taken or the importer started, so such a path is absent from the blob
  // map.
  if (!path_tail_accepted(path)) return record;

  if (!pack.process_) {
    const std::string marks = (pack.root_->directory() / kMarksName).string();
    // With --done the importer treats a stream that ends without the "done" command as a failure,
    // so a broken-off stream cannot pass for a finished one.
    auto started = proc::FedChild::start(
        private_git_command(*pack.root_, {"fast-import", "--quiet", "--done", "--export-marks=" + marks}));
    if (!started) {
      const int number = started.error().code == proc::Errc::kNotFound ? ENOENT : ECHILD;
      return io_failure("start native Git blob pack", number);
    }
    pack.process_.emplace(std::move(*started));
  }
  // Added before the header is built, so the list's size is this path's mark: the first path gets
  // 1.
  pack.marked_.emplace_back(path);
  // The importer stops reading when it fails, a full disk most often.
  const auto streaming_failed = [&pack](int number) {
    return std::unexpected(store_failure(*pack.root_, io_failure("stream captured Git blob", number).error()));
  };
  // The importer takes exactly `total` bytes after this header as the blob, for example "data 12"
  // and then 12 bytes, whatever they contain.
  const std::string header = fmt::format("blob\nmark :{}\ndata {}\n", pack.marked_.size(), total);
  if (auto sent = pack.process_->write_all(header); !sent) return streaming_failed(sent.error());
  // Writing the copy left the offset at its end, and the descriptor is sent from the start.
  if (::lseek(scratch.get(), 0, SEEK_SET) != 0) return io_failure("stream captured Git blob", errno);
  auto copied = pack.process_->send_file(scratch.get());
  if (!copied) return streaming_failed(copied.error());
  if (auto sent = pack.process_->write_all("\n"); !sent) return streaming_failed(sent.error());
  // A different count would mean that the importer's idea of where the blob ends no longer matches
  // what was sent, so the capture fails.
  if (*copied != total) return std::unexpected(repo_message_error("captured blob scratch changed"));
  return record;
}

std::expected<BlobMap, RepoCommitError> parse_blob_marks(std::string_view marks,
                                                         const std::vector<std::string>& marked_paths) {
  BlobMap out;
  while (!marks.empty()) {
    const auto newline = marks.find('\n');
    std::string_view line = marks.substr(0, newline);
    marks = newline == std::string_view::npos ? std::string_view{} : marks.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::unexpected(repo_message_error("invalid Git blob mark"));
    const auto mark = mark_number(line.substr(0, blank));
    if (!mark) return std::unexpected(repo_message_error("invalid Git blob mark index"));
    if (*mark > marked_paths.size()) return std::unexpected(repo_message_error("unexpected Git blob mark"));
    auto id = parse_git_object_id(line.substr(blank + 1));
    if (!id) return std::unexpected(std::move(id.error()));
    // With streamed paths "a" and "b", the line ":2 <id>" gives "b" its id. The insertion fails
    // for a repeated mark and also for a path that was streamed twice.
    if (!out.emplace(marked_paths[*mark - 1], std::move(*id)).second) {
      return std::unexpected(repo_message_error("duplicate Git blob mark"));
    }
  }
  // Unknown and repeated marks were refused above, so a smaller map can only mean that some path
  // received no id.
  if (out.size() < marked_paths.size()) return std::unexpected(repo_message_error("missing Git blob marks"));
  return out;
}

BlobPack::~BlobPack() {
  if (!process_) return;
  // The importer must be gone before the sweep, or it could still be writing the files being
  // removed.
  process_.reset();
  static_cast<void>(sweep_import_leftovers(*root_));
}

namespace {

// The importer is reaped before this returns, so a failure's partial pack
// can be swept after it.
std::expected<BlobMap, RepoCommitError> finish_import(proc::FedChild process, const GitCommandRoot& root,
                                                      const std::vector<std::string>& marked) {
  if (auto sent = process.write_all("done\n"); !sent) {
    return std::unexpected(store_failure(root, io_failure("finish native Git blob pack", sent.error()).error()));
  }
  // The marks file is read only after a successful exit, because the importer writes it out as it
  // finishes.
  auto exit_code = process.wait();
  if (!exit_code) return io_failure("wait for durable Git blob pack", exit_code.error());
  if (*exit_code != 0) return std::unexpected(store_failure(root, repo_message_error("native Git blob pack failed")));

  auto file = fs::open_for_read_at(root.directory_fd(), kMarksName);
  if (!file) return std::unexpected(RepoCommitError::io("read native Git blob marks", file.error()));
  // A marks line is ":", the mark, a blank, 40 characters and a newline.
  const std::uint64_t bound = (marked.size() + 1) * 64;
  // 64 bytes hold even a line with a 20-digit mark (1 + 20 + 1 + 40 + 1 = 63), and one spare line
  // is added: two paths allow 192 bytes.
  auto marks = fs::read_up_to(*file, bound);
  if (!marks) return std::unexpected(RepoCommitError::io("read native Git blob marks", marks.error()));
  if (!text::is_valid_utf8(*marks)) {
    return std::unexpected(
        RepoCommitError::io("read native Git blob marks", fs::Error::custom("stream did not contain valid UTF-8")));
  }
  return parse_blob_marks(*marks, marked);
}

}  // namespace

std::expected<BlobMap, RepoCommitError> finish_blob_pack(BlobPack&& pack) {
  if (!pack.process_) return BlobMap{};
  proc::FedChild process = std::move(*pack.process_);
  // Moving out of an optional leaves it engaged, so it is cleared here; otherwise the destructor
  // would take the importer for still running and sweep again.
  pack.process_.reset();
  auto finished = finish_import(std::move(process), *pack.root_, pack.marked_);
  if (!finished) static_cast<void>(sweep_import_leftovers(*pack.root_));
  return finished;
}

}  // namespace kavro::git_snapshot
