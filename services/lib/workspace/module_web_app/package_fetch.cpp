/*
 * Makes the packages a lock names available in a pnpm store on disk, and supplies the sandbox
 * runner, timeout and pnpm flags that package changes use as well. fetch_package_store returns the
 * toolchain's own store when the lock is the one it was made with; otherwise it works on one
 * shared store under builds_dir. An flock on fetch.lock guards that store from the marker test
 * through seeding, download and the writing of the new marker. A marker is an empty file named
 * after lock_digest, and its presence means that the packages of that lock have been fetched.
 */
#include "module_web_app/package_fetch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "config/unicode_env.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha256_stream.hpp"
#include "module_web_app/build_workspace.hpp"
#include "module_web_app/package_checks.hpp"
#include "module_web_app/sandbox.hpp"
#include "module_web_app/scratch_folder.hpp"
#include "proc/async_run.hpp"
#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kSandboxDiagnosticsTail = 6144;

// Feeds the name, the length as eight big-endian bytes and then the content; a length of 300 ends
// in the bytes 01 2c. The length keeps bytes from moving between the two files without changing
// the digest. A missing file counts the same as an empty one.
void feed_lock_part(crypto::Sha256Stream& digest, std::string_view name, const WebAppFiles& files) {
  digest.update(name);
  const auto found = files.find(std::string(name));
  const std::string_view bytes = found == files.end() ? std::string_view() : std::string_view(found->second);
  std::array<char, 8> length{};
  std::uint64_t n = bytes.size();
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  digest.update(std::string_view(length.data(), length.size()));
  digest.update(bytes);
}

// kUnavailable stands for trouble with the local setup, such as folders, locks or seeding. Refused
// package files and a failed sandbox run are reported as kFailed instead.
PackageFetchError fetch_unavailable(std::string text) {
  return {PackageFetchError::Kind::kUnavailable, std::move(text)};
}

// The descriptor of fetch.lock: closing it releases the lock on every path.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  // The source is left with -1, which the destructor skips, so a descriptor is closed once however
  // often its owner moves.
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Follows symlinks; a missing path or a failed lookup reads as false.
bool is_regular_following(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}
bool is_directory_following(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

}  // namespace

// The whole setting must be a positive number that fits 32 bits: "90" gives 90 seconds, while "0",
// "90s", "-5" and an empty value fall back to the default.
std::chrono::milliseconds package_sandbox_timeout() {
  const auto setting = config::unicode_env("KAVRO_WEB_APP_PACKAGE_TIMEOUT_SECONDS");
  if (setting && !setting->empty()) {
    std::uint32_t seconds = 0;
    const auto* end = setting->data() + setting->size();
    const auto [p, ec] = std::from_chars(setting->data(), end, seconds);
    if (ec == std::errc() && p == end && seconds > 0) return std::chrono::seconds(seconds);
  }
  return kDefaultPackageSandboxTimeout;
}

// Shared by the fetch and the resolver script, so a change here affects both. The flags keep pnpm
// from running package scripts, loading a pnpmfile and switching to another pnpm version the
// manifest asks for.
std::string package_flags() {
  return "--ignore-scripts --ignore-pnpmfile --config.manage-package-manager-versions=false --registry=" +
         npm_registry_endpoint() + " --reporter append-only";
}

std::string inputs_copy_command() {
  return "/bin/node -e \"require('fs').cpSync('/inputs', '/work', {recursive: true})\"";
}

// pnpm's output is sent to stderr because run_package_sandbox builds its error text from stderr
// alone.
std::string package_fetch_script() {
  return inputs_copy_command() + " && /bin/node /pnpm/bin/pnpm.cjs fetch " + package_flags() +
         " --store-dir /store >&2";
}

// package.json and the patches are left out, so changing just those does not cause a new fetch. A
// change to the names, order or encoding fed here gives other digests, and existing markers no
// longer match.
std::string lock_digest(const WebAppFiles& files) {
  crypto::Sha256Stream digest;
  feed_lock_part(digest, "pnpm-lock.yaml", files);
  feed_lock_part(digest, "pnpm-workspace.yaml", files);
  return crypto::hex_lower(digest.finish());
}

std::string clean_sandbox_diagnostics(std::string_view err) {
  const std::string decoded = text::to_utf8_lossy(std::string(err));
  std::string kept;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(decoded, pos);
    if (!cp) break;
    // Of the control characters only the line feed is kept. An escape byte goes but the text after
    // it stays, so a colour code leaves "[31m" behind.
    if (*cp == '\n' || (*cp >= 0x20 && !(*cp >= 0x7f && *cp <= 0x9f))) kept.append(decoded, start, pos - start);
  }
  std::string_view tail(kept);
  if (tail.size() > kSandboxDiagnosticsTail) {
    // The cut may fall inside a character, so it moves forward to the next character start; the
    // tail never exceeds the limit.
    tail = tail.substr(text::char_start_at_or_after(tail, tail.size() - kSandboxDiagnosticsTail));
  }
  return std::string(text::trim_unicode(tail));
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_package_sandbox(proc::Command command,
                                                                                    std::chrono::milliseconds timeout) {
  command.timeout = timeout;
  // Too much stdout fails the run, since a shortened result would be useless to the caller. For
  // stderr the end is kept, as that is the part clean_sandbox_diagnostics reports.
  command.out_limit = proc::StreamLimit{std::size_t{64} << 20, proc::Overflow::kFailRun};
  command.err_limit = proc::StreamLimit{std::size_t{1} << 20, proc::Overflow::kKeepTail};
  auto run = co_await proc::run_async(std::move(command));
  if (!run) co_return std::unexpected(std::string("cannot start the package sandbox"));
  if (run->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    co_return std::unexpected(
        fmt::format("the package sandbox did not finish within {} seconds and was stopped", seconds));
  }
  if (run->input_error) co_return std::unexpected(std::string("cannot initialize the package sandbox"));
  if (run->overflowed || run->read_failed || run->abandoned) {
    co_return std::unexpected(std::string("the package sandbox could not be read"));
  }
  if (run->exit_code == 0 && run->term_signal == 0) co_return std::move(run->out);
  co_return std::unexpected(clean_sandbox_diagnostics(run->err));
}

// Blocks until the lock is free, so it belongs on a blocking worker. On failure the descriptor is
// closed here; on success the caller still owns it and must close it.
std::expected<int, std::error_code> lock_package_store(int fd) {
  if (::flock(fd, LOCK_EX) != 0) {
    const std::error_code error(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<void, std::error_code> copy_store_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(from, ec);
  if (ec) return std::unexpected(ec);
  if (stdfs::is_regular_file(st)) {
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  // Symlinks and special files are left out of the copy without an error.
  if (!stdfs::is_directory(st)) return {};
  stdfs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  stdfs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    if (auto copied = copy_store_tree(it->path(), to / it->path().filename()); !copied) return copied;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here.
  if (ec) return std::unexpected(ec);
  return {};
}

// The copy is built beside the store and renamed into place at the end, so a store folder that
// exists is a complete one. Leftovers of an interrupted seeding are removed first.
std::expected<void, std::error_code> seed_package_store(const stdfs::path& toolchain_store, const stdfs::path& seeding,
                                                        const stdfs::path& store) {
  std::error_code ignored;
  stdfs::remove_all(seeding, ignored);
  if (auto copied = copy_store_tree(toolchain_store, seeding); !copied) return copied;
  std::error_code ec;
  stdfs::rename(seeding, store, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

boost::asio::awaitable<std::expected<stdfs::path, PackageFetchError>> fetch_package_store(
    stdfs::path builds_dir, BuildToolchain toolchain, WebAppFiles files, std::chrono::milliseconds timeout) {
  if (auto checked = check_package_files(files); !checked) {
    co_return std::unexpected(
        PackageFetchError{PackageFetchError::Kind::kFailed, checked.error() + " Nothing was fetched."});
  }
  const stdfs::path toolchain_store(toolchain.store);
  const auto generation = toolchain_store.parent_path();
  // The generation is the folder around the store; a bare name has an empty parent and a root path
  // is its own, so neither has one.
  if (generation.empty() || generation == toolchain_store) {
    co_return std::unexpected(fetch_unavailable("Web App toolchain store has no generation"));
  }
  {
    std::ifstream seed(generation / "inputs" / "pnpm-lock.yaml", std::ios::binary);
    if (seed) {
      const std::string seed_lock((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
      const auto lock = files.find("pnpm-lock.yaml");
      // The lock must match byte for byte. This way out comes before the flock because it leaves
      // the shared store alone.
      if (!seed.bad() && lock != files.end() && lock->second == seed_lock) co_return toolchain_store;
    }
  }
  const auto digest = lock_digest(files);
  const auto root = builds_dir / "package-store";
  if (auto made = ensure_private_artifact_dir(root.native()); !made) {
    co_return std::unexpected(fetch_unavailable(made.error()));
  }
  const int opened = ::open((root / "fetch.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (opened < 0) co_return std::unexpected(fetch_unavailable("cannot open the shared package store lock"));
  // The locked descriptor comes back owned: if this fetch is dropped while
  // it waits, the dropped result closes it, so the lock is never kept.
  auto locked = co_await async::run_blocking([opened]() -> std::expected<LockFile, std::error_code> {
    auto fd = lock_package_store(opened);
    if (!fd) return std::unexpected(fd.error());
    return LockFile(*fd);
  });
  if (!locked || !*locked) co_return std::unexpected(fetch_unavailable("shared package store lock failed"));
  const LockFile lock_file(std::move(**locked));
  const auto store = root / "store";
  // Tested under the lock, since another fetch may have finished the same digest during the wait.
  // The marker alone is not enough: the store it speaks of may be gone.
  if (is_regular_following(root / "fetched" / digest) && is_directory_following(store)) co_return store;
  if (!is_directory_following(store)) {
    // The copy keeps its own descriptor of the lock until it ends, so two
    // seedings never overlap even when this fetch is dropped meanwhile.
    const int held = ::dup(lock_file.get());
    // dup shares one open file description, and the flock on it lasts until both descriptors are
    // closed.
    if (held < 0) co_return std::unexpected(fetch_unavailable("cannot seed the shared package store"));
    // A named task: g++ 12 destroys a non-trivial temporary of a co_await
    // expression twice.
    auto seeding_task = [held, from = toolchain_store, seeding = root / ".store-seeding", store] {
      const LockFile keep(held);
      return seed_package_store(from, seeding, store);
    };
    auto seeded = co_await async::run_blocking(std::move(seeding_task));
    if (!seeded || !*seeded) {
      co_return std::unexpected(fetch_unavailable("cannot seed the shared package store"));
    }
  }
  auto made = ScratchFolder::create(root, ".fetching-");
  if (!made) co_return std::unexpected(fetch_unavailable("cannot create a package fetch workspace"));
  const ScratchFolder workspace(std::move(*made));
  if (auto staged = stage_file_map(workspace.path() / "inputs", select_package_files(files)); !staged) {
    co_return std::unexpected(fetch_unavailable(staged.error()));
  }
  auto command = network_sandbox_command(toolchain, workspace.path() / "inputs", store);
  if (!command) co_return std::unexpected(fetch_unavailable(command.error()));
  command->args.insert(command->args.end(), {"--", "/bin/sh", "-c", package_fetch_script()});
  // lock_file lives in the coroutine frame, so the lock stays held while pnpm writes to the store.
  auto fetched = co_await run_package_sandbox(std::move(*command), timeout);
  if (!fetched) {
    co_return std::unexpected(PackageFetchError{
        PackageFetchError::Kind::kFailed,
        "Could not download the packages system/web-app/pnpm-lock.yaml names; nothing was built.\n" + fetched.error()});
  }
  std::error_code ec;
  stdfs::create_directories(root / "fetched", ec);
  if (ec) co_return std::unexpected(fetch_unavailable("cannot record fetched packages"));
  {
    // Written after a successful run and still under the lock, so a failed or interrupted fetch
    // leaves no marker and is tried again next time.
    std::ofstream marker(root / "fetched" / digest, std::ios::binary | std::ios::trunc);
    if (!marker) co_return std::unexpected(fetch_unavailable("cannot record fetched packages"));
  }
  co_return store;
}

}  // namespace kavro::module_web_app
