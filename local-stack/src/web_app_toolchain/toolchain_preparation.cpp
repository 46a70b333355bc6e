/*
 * Builds the offline Web App toolchain once per set of inputs and records where it is in
 * config.json. The inputs come from the checkout's commit; together with node and the pnpm entry
 * they are hashed to a fingerprint, which names the toolchain's folder under a private root. If
 * that folder is missing, a staging folder beside it is filled, the sandboxed preparer runs on it,
 * and a rename publishes it whole. New or already there, the folder must pass the same final check
 * before the config is written. So the order is: inputs, tools, fingerprint, root, staging,
 * publish, check, config.
 */
#include "web_app_toolchain/toolchain_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/unicode_env.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha256_stream.hpp"
#include "deployment/engine_source.hpp"
#include "deployment/source_binding.hpp"
#include "deployment/source_subtree.hpp"
#include "fs/atomic_file_write.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "module_web_app/sandbox.hpp"
#include "text/utf8.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"
#include "web_app_toolchain/toolchain_sandbox.hpp"

namespace kavro::web_app_toolchain {
namespace {

namespace stdfs = std::filesystem;
using error::ContextError;

// package.json must stay first, because the preparation checks the first input as the manifest.
// The order also enters the fingerprint, so changing it gives each toolchain a new folder.
constexpr std::string_view kRequiredInputs[] = {"package.json", "pnpm-lock.yaml", "pnpm-workspace.yaml"};
constexpr std::string_view kPatchesDir = "patches";
constexpr std::size_t kHashReadBytes = 65536;
constexpr std::uint64_t kPreparedPackageJsonLimit = 131072;
// Used for whatever is wrong with a final folder's content: it is reported and never repaired or
// deleted here.
constexpr std::string_view kIncomplete = "existing Web App toolchain is incomplete; preserved without replacement";

std::unexpected<ContextError> prep_fail(std::string message) {
  return std::unexpected(ContextError(std::move(message)));
}

// The message comes to stand in front of the cause, which is moved from.
std::unexpected<ContextError> prep_fail_with(std::string message, ContextError cause) {
  return std::unexpected(std::move(cause).context(std::move(message)));
}

ContextError payload_error(deployment::SourcePayloadError e) {
  return ContextError(std::string(deployment::source_payload_error_text(e)));
}

bool is_directory_at_path(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_at_path(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A directory only this user can enter: a shared or foreign one could have
// its store swapped under the offline build.
bool is_private_directory(const struct stat& st) {
  // The mask includes the setuid, setgid and sticky bits, so the mode has to be exactly 0700: 0755
  // is refused and so is 02700.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Feeds the length as eight bytes, highest first, whatever the machine's byte order: 258 becomes
// six zero bytes, then 1, then 2. The fixed width marks where a content ends, so bytes moved from
// the end of one input to the start of the next name change the hash.
void feed_length(crypto::Sha256Stream& hash, std::uint64_t length) {
  std::array<char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
    length >>= 8;
  }
  hash.update(std::string_view(bytes.data(), bytes.size()));
}

// Reads in blocks, so that a large node binary is never held in memory whole. On failure the hash
// has already taken in part of the file and must be dropped.
std::expected<void, ContextError> hash_file_contents(crypto::Sha256Stream& hash, const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::array<char, kHashReadBytes> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int read_errno = errno;
      ::close(fd);
      return std::unexpected(os_error(read_errno));
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return {};
}

// The components of `path` from the top down, each lstat'ed when it exists:
// a link anywhere refuses the root before anything is created below it.
std::expected<void, ContextError> refuse_links_on_the_way(const stdfs::path& path) {
  stdfs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Where one component is missing nothing can exist below it, so the rest of the path has no
      // links to look for. A root that does not exist yet therefore passes.
      if (errno == ENOENT) return {};
      return std::unexpected(os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return prep_fail("Web App toolchain directory must not be a symlink");
  }
  return {};
}

// Returns the root as an absolute path without a trailing slash, creating it when it is missing.
// An existing folder with the wrong owner or mode is refused, not corrected, since others may
// already have put something in it.
std::expected<stdfs::path, ContextError> open_private_root(const stdfs::path& toolchain_root) {
  std::error_code ec;
  const stdfs::path root = stdfs::absolute(toolchain_root, ec).lexically_normal();
  if (ec) return prep_fail_with("create private Web App toolchain directory", os_error(ec));
  if (auto checked = refuse_links_on_the_way(root); !checked) return std::unexpected(checked.error());
  stdfs::path trimmed = root;
  // "/x/tools/" has an empty last component and becomes "/x/tools". With the slash kept, lstat
  // would follow a link at the end and the test below would not see it.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (!stdfs::exists(trimmed, ec)) {
    stdfs::create_directories(trimmed.parent_path(), ec);
    if (ec) return prep_fail_with("create private Web App toolchain directory", os_error(ec));
    // Only the last folder gets mode 0700; the parents get the default mode. EEXIST is accepted
    // because another preparer may have made the folder in between, and the checks below judge it
    // either way.
    if (::mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) {
      return prep_fail_with("create private Web App toolchain directory", os_error(errno));
    }
    // The parents just made may have been swapped for links meanwhile.
    if (auto checked = refuse_links_on_the_way(trimmed); !checked) return std::unexpected(checked.error());
  }
  struct stat st {};
  if (::lstat(trimmed.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISLNK(st.st_mode)) return prep_fail("Web App toolchain directory must not be a symlink");
  if (!is_private_directory(st)) {
    return prep_fail(fmt::format("Web App toolchain directory {} must be a directory of this user with mode 0700",
                                 trimmed.native()));
  }
  return trimmed;
}

// Removes the staging toolchain on every path that does not publish it (a
// published one has been renamed away, so nothing is left to remove).
class StagingGuard {
 public:
  explicit StagingGuard(stdfs::path path) : path_(std::move(path)) {}
  // Not copyable: a copy going out of scope would delete the staging folder while the original
  // still uses it.
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  [[nodiscard]] const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A link at the target itself is refused through O_NOFOLLOW, but links in the folders above it are
// not looked for. The caller must have made the parent folder.
std::expected<void, ContextError> write_staged_file(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write that reports 0 bytes sets no errno, so it is turned into EIO; going round again
    // could loop without end.
    if (wrote <= 0) {
      const int write_errno = wrote < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(os_error(write_errno));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Lays the inputs out under "inputs" with their relative names, so "patches/a.patch" needs its
// folder made first. The plain mkdir insists on a fresh staging folder.
std::expected<void, ContextError> stage_inputs(const stdfs::path& staging, const std::vector<CommittedInput>& inputs) {
  const stdfs::path dir = staging / "inputs";
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  for (const auto& input : inputs) {
    const stdfs::path target = dir / input.name;
    if (!target.has_parent_path()) return prep_fail("dependency input parent");
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec));
    if (auto written = write_staged_file(target, input.content); !written) return written;
  }
  return {};
}

// Looks at what the preparer left behind, not at what was selected. For a Corepack shim this is
// the first point where the pnpm version is checked at all, since the selection knows only the
// shim.
std::expected<void, ContextError> check_prepared_pnpm(const stdfs::path& staging, std::string_view store_name) {
  auto bytes = read_limited_file(staging / store_name / "package.json", kPreparedPackageJsonLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto root = json::read(*bytes);
  if (!root) return prep_fail(root.error().text());
  const json::Value* name = root->is_object() ? root->find("name") : nullptr;
  const json::Value* version = root->is_object() ? root->find("version") : nullptr;
  if (name == nullptr || !name->is_string() || name->as_string() != "pnpm" || version == nullptr ||
      !version->is_string() || version->as_string() != kPinnedPnpmVersion) {
    return prep_fail(fmt::format("prepared Web App package manager is not pinned pnpm {}", kPinnedPnpmVersion));
  }
  return {};
}

// Everything is checked and completed in staging, and the rename comes last, so that a folder with
// the final name is never half filled. Staging and final folder share one root, which keeps the
// rename within one file system, where it happens in a single step.
std::expected<void, ContextError> publish_staging(const stdfs::path& staging, const stdfs::path& final_dir,
                                                  std::string_view fingerprint, std::string_view store_name) {
  if (auto pnpm = check_prepared_pnpm(staging, store_name); !pnpm) return pnpm;
  if (!is_directory_at_path(staging / "store" / "v10")) {
    return prep_fail("Web App dependency preparation produced no store");
  }
  std::error_code ec;
  // Has to be made now, since nothing is written into the toolchain once it is published.
  stdfs::create_directories(staging / "store" / "v10" / "projects", ec);
  if (ec) return prep_fail_with("create Web App store projects registry mount point", os_error(ec));
  // The marker holds the fingerprint itself, which lets the final check tell a complete toolchain
  // for these inputs from any other content.
  if (auto ready = write_staged_file(staging / "ready", fingerprint); !ready) return ready;
  // rename does not replace a folder that has content, so when two preparers race, the second one
  // fails here. It reports success, its staging folder is removed by the guard, and the caller's
  // final check then judges the winner's folder.
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    const int rename_errno = errno;
    // Another preparer published the same toolchain first: use theirs.
    if (is_directory_at_path(final_dir)) return {};
    return prep_fail_with("publish Web App toolchain", os_error(rename_errno));
  }
  return {};
}

// The reuse check: anything short of a private, complete toolchain with
// exactly this fingerprint is left in place for an operator to look at.
std::expected<void, ContextError> check_final_toolchain(const stdfs::path& final_dir, std::string_view fingerprint,
                                                        std::string_view store_name) {
  // Read first but judged later: if the folder itself cannot be examined, that error is reported,
  // and a missing or oversized marker just counts as incomplete.
  auto ready = read_limited_file(final_dir / "ready", kReadyMarkerLimit);
  struct stat st {};
  if (::lstat(final_dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!ready || S_ISLNK(st.st_mode) || !is_private_directory(st) || *ready != fingerprint ||
      !is_directory_at_path(final_dir / "store" / "v10") ||
      !is_regular_at_path(final_dir / store_name / "bin" / "pnpm.cjs")) {
    return prep_fail(std::string(kIncomplete));
  }
  return {};
}

// BWRAP_BINARY, when set, is the only choice: a name that does not resolve is an error and does
// not lead on to PATH. Whether the result is a usable bubblewrap is settled by the caller's
// version check.
std::expected<stdfs::path, ContextError> find_launcher() {
  if (const char* named = std::getenv("BWRAP_BINARY"); named != nullptr) {
    std::error_code ec;
    auto launcher = stdfs::canonical(named, ec);
    if (ec) return prep_fail_with("resolve trusted BWRAP_BINARY", os_error(ec));
    return launcher;
  }
  return find_on_path("bwrap");
}

std::expected<stdfs::path, ContextError> publish_config(const stdfs::path& root,
                                                        const module_web_app::BuildToolchain& record) {
  const stdfs::path config = root / "config.json";
  struct stat st {};
  // A missing config is fine and an earlier regular one is replaced. Anything else under that
  // name, a link or a folder, is left alone and refused.
  if (::lstat(config.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return prep_fail("existing Web App toolchain config is not a regular file");
  }
  auto bytes = serialize_build_toolchain(record);
  if (!bytes) return std::unexpected(bytes.error());
  // Written to a temporary file in the same root and then put in place, so a reader finds either
  // the old config or the new one, never part of one.
  auto written = fs::write_file_atomic(root, ".tmp", config, *bytes);
  if (!written) {
    ContextError cause(written.error().error.text());
    if (written.error().kind == fs::AtomicWriteFailure::Kind::kPersist) {
      return prep_fail_with("publish Web App toolchain config", std::move(cause));
    }
    return std::unexpected(std::move(cause));
  }
  return config;
}

}  // namespace

// The result has a fixed order: the three required files, then the patches as listed. Both the
// manifest check and the fingerprint rely on it. A single unreadable input fails the whole read,
// so a fingerprint never covers only some of them.
std::expected<std::vector<CommittedInput>, error::ContextError> read_committed_inputs(
    const deployment::SourceBinding& binding) {
  std::vector<CommittedInput> inputs;
  const auto read_one = [&](std::string name) -> std::expected<void, ContextError> {
    auto content = deployment::read_source_payload_file(binding, name, kCommittedInputLimit);
    if (!content) {
      return prep_fail_with(fmt::format("read committed Web App dependency input {}", name),
                            payload_error(content.error()));
    }
    inputs.push_back(CommittedInput{std::move(name), std::move(*content)});
    return {};
  };
  for (auto name : kRequiredInputs) {
    if (auto read = read_one(std::string(name)); !read) return std::unexpected(read.error());
  }
  // The listing wants a path from the top of the repository, while single files are read relative
  // to the bound Web App folder. That is why the prefix is added here and each listed name gets
  // only "patches/" in front: "a.patch" is read as "patches/a.patch".
  const std::string patches = std::string(kWebAppSourceDir) + "/" + std::string(kPatchesDir);
  auto listed = deployment::list_source_subtree(binding, patches);
  if (!listed) {
    return prep_fail_with(fmt::format("read committed Web App dependency input {}", kPatchesDir),
                          payload_error(listed.error()));
  }
  for (const auto& file : *listed) {
    if (auto read = read_one(std::string(kPatchesDir) + "/" + file); !read) return std::unexpected(read.error());
  }
  return inputs;
}

// Runs before any tool is looked up or folder created, so an unsuitable commit fails early and
// leaves nothing behind.
std::expected<void, error::ContextError> check_committed_manifest(std::string_view package_json) {
  auto root = json::read(package_json);
  if (!root) return prep_fail(root.error().text());
  const json::Value* manager = root->is_object() ? root->find("packageManager") : nullptr;
  if (manager == nullptr || !manager->is_string() || manager->as_string() != kPinnedPackageManager) {
    return prep_fail(fmt::format("Web App dependency preparation requires committed {}", kPinnedPackageManager));
  }
  // The root is known to be an object by now, since otherwise no manager would have been found.
  // Only the presence of the two packages counts here, not their versions.
  const json::Value* dev = root->find("devDependencies");
  if (dev == nullptr || !dev->is_object() || dev->find("typescript") == nullptr || dev->find("vite") == nullptr) {
    return prep_fail("Web App dependency preparation requires committed typescript and vite");
  }
  return {};
}

// Names the toolchain's folder, so a changed input leads to a new folder beside the old one and a
// published one is never altered. What is fed and in which order is part of the name: any change
// here makes every existing toolchain be prepared again.
std::expected<std::string, error::ContextError> toolchain_fingerprint(const std::vector<CommittedInput>& inputs,
                                                                      const std::filesystem::path& node,
                                                                      const std::filesystem::path& pnpm_candidate,
                                                                      std::string_view store_name) {
  crypto::Sha256Stream hash;
  for (std::string_view word :
       {module_web_app::kToolchainFormat, std::string_view("linux"), std::string_view("x86_64"), kPinnedPnpmVersion}) {
    hash.update(word);
  }
  for (const auto& input : inputs) {
    hash.update(input.name);
    feed_length(hash, input.content.size());
    hash.update(input.content);
  }
  if (auto fed = hash_file_contents(hash, node); !fed) return std::unexpected(fed.error());
  if (auto fed = hash_file_contents(hash, pnpm_candidate); !fed) return std::unexpected(fed.error());
  // Keeps a toolchain whose pnpm was copied apart from one that Corepack filled, because the two
  // hold pnpm at different places under the folder.
  hash.update(store_name);
  return crypto::hex_lower(hash.finish());
}

// The members are written in the order of this table. Paths on Linux may hold any bytes but JSON
// text must be UTF-8, so a path that is not is refused; altering it would name a different file.
std::expected<std::string, error::ContextError> serialize_build_toolchain(
    const module_web_app::BuildToolchain& toolchain) {
  const std::pair<std::string_view, const std::string*> members[] = {{"format", &toolchain.format},
                                                                     {"bwrap", &toolchain.bwrap},
                                                                     {"node", &toolchain.node},
                                                                     {"pnpm_dir", &toolchain.pnpm_dir},
                                                                     {"store", &toolchain.store}};
  std::vector<json::Member> out;
  for (const auto& [name, value] : members) {
    if (!text::is_valid_utf8(*value)) return prep_fail("path contains invalid UTF-8 characters");
    out.push_back(json::Member{std::string(name), json::Value::string(*value), {}});
  }
  return json::write_pretty(json::Value::object(std::move(out)));
}

// A setting that is there but empty counts as unset and leaves the caller's choice in force. The
// path is returned as it stands; making it absolute and checking it is left to the preparation.
std::filesystem::path web_app_toolchain_root(const std::filesystem::path& private_choice) {
  auto setting = config::unicode_env(std::string(kToolchainRootSetting).c_str());
  if (setting && !setting->empty()) return stdfs::path(std::string(*setting));
  return private_choice;
}

// Safe to call again: with the same inputs and tools it finds the finished folder, skips the
// preparer and only checks the folder and rewrites the config. The root is not touched until
// inputs, launcher, node and pnpm have all been accepted.
std::expected<std::filesystem::path, error::ContextError> prepare_web_app_toolchain(
    const std::filesystem::path& source_checkout, const std::filesystem::path& toolchain_root) {
  std::error_code ec;
  const stdfs::path checkout = stdfs::canonical(source_checkout, ec);
  if (ec) return prep_fail_with("resolve toolchain source repository", os_error(ec));
  auto identity = deployment::engine_source_identity(checkout);
  if (!identity) return prep_fail("cannot resolve trusted Web App source commit");
  // Bound to the commit, so edits in the working tree that are not committed do not reach the
  // toolchain.
  auto binding = deployment::exact_source_binding(
      checkout, deployment::ModuleSource{identity->repository, identity->commit, std::string(kWebAppSourceDir)});
  if (!binding) return prep_fail_with("open trusted Web App dependency inputs", payload_error(binding.error()));
  auto inputs = read_committed_inputs(*binding);
  if (!inputs) return std::unexpected(inputs.error());
  // The front is package.json, the first of the required inputs; the list cannot be empty after a
  // successful read.
  if (auto manifest = check_committed_manifest(inputs->front().content); !manifest) {
    return std::unexpected(manifest.error());
  }

  auto launcher = find_launcher();
  if (!launcher) return std::unexpected(launcher.error());
  if (auto version = module_web_app::check_bubblewrap_version(launcher->native()); !version) {
    return prep_fail(version.error());
  }
  auto node = find_on_path("node");
  if (!node) return std::unexpected(node.error());
  auto candidate = select_pnpm_candidate(*node);
  if (!candidate) return std::unexpected(candidate.error());
  // The selection returns only a path, so the file is inspected once more for its package folder,
  // sandbox entry and store name. This also covers a path that changed when its links were
  // resolved.
  auto selected = inspect_pnpm_candidate(*candidate);
  if (!selected) return std::unexpected(selected.error());
  auto fingerprint = toolchain_fingerprint(*inputs, *node, *candidate, selected->store_name);
  if (!fingerprint) return std::unexpected(fingerprint.error());

  auto root = open_private_root(toolchain_root);
  if (!root) return std::unexpected(root.error());
  const stdfs::path final_dir = *root / *fingerprint;

  struct stat st {};
  // Anything already under the final name, even something broken, skips the preparation and goes
  // straight to the check below, which refuses it and leaves it in place.
  if (::stat(final_dir.c_str(), &st) != 0) {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable string and
    // holds the real path afterwards. It is made inside the root so that the later rename need not
    // cross file systems.
    std::string pattern = (*root / ".preparing-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error(errno));
    StagingGuard staging{stdfs::path(pattern)};
    // Sets the mode outright, whatever the umask was, because the rename carries it over and the
    // final check demands exactly 0700.
    if (::chmod(staging.path().c_str(), 0700) != 0) return std::unexpected(os_error(errno));
    if (auto staged = stage_inputs(staging.path(), *inputs); !staged) return std::unexpected(staged.error());
    // Only a standalone pnpm is copied in here. With a Corepack shim the store folder has to be
    // filled by the preparer run. The budget starts afresh for each preparation.
    if (selected->store_name == "pnpm") {
      std::uint64_t budget = kPnpmPackageBudget;
      auto copied = copy_pnpm_package(selected->package_dir, staging.path() / "pnpm", budget);
      if (!copied) return std::unexpected(copied.error());
    }
    auto command =
        build_preparer_command(*launcher, *node, selected->package_dir, staging.path(), staging.path() / "inputs");
    append_preparer_script(command, selected->sandbox_entry, selected->store_name);
    if (auto ran = run_toolchain_preparer(std::move(command)); !ran) return std::unexpected(ran.error());
    // On success the guard's path no longer exists, or holds the loser's copy of a race; either
    // way the block's end clears it before the final check.
    if (auto published = publish_staging(staging.path(), final_dir, *fingerprint, selected->store_name); !published) {
      return std::unexpected(published.error());
    }
  }
  // Applied to a folder just published as well, since that one may come from another preparer.
  if (auto checked = check_final_toolchain(final_dir, *fingerprint, selected->store_name); !checked) {
    return std::unexpected(checked.error());
  }
  // The paths point into the final folder, never into staging: for a copied pnpm the record names
  // the fingerprint's folder followed by "/pnpm" and "/store".
  const module_web_app::BuildToolchain record{
      .format = std::string(module_web_app::kToolchainFormat),
      .bwrap = launcher->native(),
      .node = node->native(),
      .pnpm_dir = (final_dir / selected->store_name).native(),
      .store = (final_dir / "store").native(),
  };
  return publish_config(*root, record);
}

}  // namespace kavro::web_app_toolchain
