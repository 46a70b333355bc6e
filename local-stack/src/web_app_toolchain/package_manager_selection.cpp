/*
 * Picks the one pnpm file that seeds the toolchain, and holds the bounded file read and the
 * package copy used when it is prepared. The selection runs through a fixed list of places, and
 * the same inspection judges a file from each of them: its first line, its place inside its
 * package, and that package's name and version. Paths are made canonical before they are inspected
 * or returned where possible, because the package folder is worked out from the path alone. Errors
 * travel as a message with causes; a refusal late in the search folds the earlier ones into its
 * text, so the operator sees why each place failed.
 */
#include "web_app_toolchain/package_manager_selection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fs/fs_error.hpp"
#include "json/reader.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"

namespace kavro::web_app_toolchain {
namespace {

namespace stdfs = std::filesystem;

// Enough of a file to see its "#!" line without reading a binary whole.
constexpr std::size_t kCandidateHeadBytes = 80;
// The cap on the package.json read during inspection. A longer file is refused rather than cut,
// since a cut one would not parse.
constexpr std::uint64_t kPackageMetadataLimit = 131072;

// Both entries are relative to the package folder and sit exactly two levels deep, which is why
// the inspection can go up two parents from the file to find the package.
constexpr std::string_view kPnpmEntry = "bin/pnpm.cjs";
constexpr std::string_view kCorepackEntry = "dist/pnpm.js";

// Puts the new message in front and keeps the older error as its cause; the cause is moved from
// and must not be used afterwards.
error::ContextError with_cause(std::string message, error::ContextError cause) {
  return std::move(cause).context(std::move(message));
}

// stat follows links, so a link to an executable counts, while a directory called `pnpm` on PATH
// does not. Any one of the three execute bits is enough; whether this user may run the file is not
// asked.
bool is_executable_file(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Needs no execute bit, unlike the PATH check: these entries are scripts handed to node as an
// argument. A dangling link counts as missing.
bool is_regular_following_links(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first line of what was read; text that is not UTF-8 counts as empty.
std::string_view first_line(std::string_view head) {
  // An empty line has no "#!", so a binary is then judged by its file name alone.
  if (!text::is_valid_utf8(head)) return {};
  auto line = head.substr(0, head.find('\n'));
  // Drops the carriage return of a file with Windows line ends, so the line is the same either
  // way.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A "#!" line decides alone: "#!/usr/bin/env node" passes, while "#!/bin/sh" fails even in a file
// called pnpm.cjs. Only without such a line does the file name count, and then it must be one of
// the two known entry names.
bool is_node_cli(const stdfs::path& candidate, std::string_view line) {
  if (line.size() >= 2 && line.starts_with("#!")) return line.find("node") != std::string_view::npos;
  const auto file = candidate.filename().native();
  return file == "pnpm.cjs" || file == "pnpm.js";
}

// A missing or non-string member becomes "unknown", which matches no accepted name or version and
// still reads well in the refusal, as in "unknown@unknown".
std::string string_member_or_unknown(const json::Value& root, std::string_view name) {
  if (!root.is_object()) return "unknown";
  const json::Value* member = root.find(name);
  return member != nullptr && member->is_string() ? member->as_string() : std::string("unknown");
}

// Compares component by component, so a doubled slash makes no difference: "/opt//pnpm" equals
// "/opt/pnpm". Links are not resolved here.
bool same_components(const stdfs::path& a, const stdfs::path& b) { return std::ranges::equal(a, b); }

// The last step of the search. The note is printed only once the shim has passed, so standard
// error never announces a shim that is then refused. On failure the earlier PATH error goes into
// the message and the shim's own error becomes the cause, so both reasons survive.
std::expected<std::filesystem::path, error::ContextError> check_shim(const error::ContextError& path_failure,
                                                                     const stdfs::path& shim, std::string_view note) {
  auto checked = inspect_pnpm_candidate(shim);
  if (!checked) {
    return std::unexpected(with_cause(fmt::format("{}; Node-bundled Corepack {} is also not a supported pnpm {} shim",
                                                  full_error_text(path_failure), shim.native(), kPinnedPnpmVersion),
                                      std::move(checked.error())));
  }
  std::fputs(std::string(note).c_str(), stderr);
  return shim;
}

}  // namespace

error::ContextError os_error(int number) { return error::ContextError(fs::Error::from_errno(number).text()); }

// On Linux both categories carry plain errno numbers, so these go through the overload above and
// read the same as errors from direct system calls. Other categories number their errors
// differently and keep their own text.
error::ContextError os_error(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error(code.value());
  }
  return error::ContextError(code.message());
}

std::string full_error_text(const error::ContextError& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

// The first match ends the search, even when it cannot be resolved: that is an error, not a reason
// to try the next entry. Resolving links matters to the inspection, since a link such as
// /usr/local/bin/pnpm says nothing about the package folder, while its target lies inside it.
std::expected<std::filesystem::path, error::ContextError> find_on_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  const std::string path_value = path_env == nullptr ? std::string() : std::string(path_env);
  for (auto entry : text::split_at(path_value, ':')) {
    const stdfs::path candidate = entry.empty() ? stdfs::path(name) : stdfs::path(entry) / name;
    if (!is_executable_file(candidate)) continue;
    std::error_code ec;
    auto canonical = stdfs::canonical(candidate, ec);
    if (ec) return std::unexpected(with_cause(fmt::format("resolve {}", candidate.native()), os_error(ec)));
    return canonical;
  }
  return std::unexpected(
      error::ContextError(fmt::format("{} is required to prepare the isolated Web App toolchain", name)));
}

// Cheap checks come first: the head of the file, then the shape of the path, and only then the
// metadata. The path is used as given, without resolving links, so a caller should pass a
// canonical one if the file may be reached through a link.
std::expected<SelectedPnpm, error::ContextError> inspect_pnpm_candidate(const std::filesystem::path& candidate) {
  const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(with_cause(fmt::format("read {}", candidate.native()), os_error(errno)));
  char head[kCandidateHeadBytes];
  ssize_t got = 0;
  // A signal can interrupt the read before any byte arrives; only that case is tried again. An
  // empty file gives 0, which is no error and leaves the file name to decide.
  do {
    got = ::read(fd, head, sizeof head);
  } while (got < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (got < 0) return std::unexpected(with_cause(fmt::format("read {}", candidate.native()), os_error(read_errno)));

  if (!is_node_cli(candidate, first_line(std::string_view(head, static_cast<std::size_t>(got))))) {
    return std::unexpected(error::ContextError(fmt::format(
        "selected pnpm {} is not a Node CLI; Web App preparation needs pnpm {} as `bin/pnpm.cjs` or the Corepack "
        "shim `dist/pnpm.js`",
        candidate.native(), kPinnedPnpmVersion)));
  }
  // There must be a named folder two levels up. For /opt/pnpm/bin/pnpm.cjs the parent is
  // /opt/pnpm/bin and the package folder /opt/pnpm; /pnpm.cjs, directly under the root, is
  // refused, as is the relative bin/pnpm.cjs, whose grandparent is empty.
  const stdfs::path parent = candidate.parent_path();
  if (!candidate.has_parent_path() || parent == candidate.root_path() || !parent.has_parent_path() ||
      parent.parent_path().empty()) {
    return std::unexpected(
        error::ContextError(fmt::format("selected pnpm {} has no package root", candidate.native())));
  }
  const stdfs::path package_dir = parent.parent_path();
  const stdfs::path metadata_path = package_dir / "package.json";
  auto metadata = read_limited_file(metadata_path, kPackageMetadataLimit);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto root = json::read(*metadata);
  if (!root) {
    return std::unexpected(error::ContextError(
        fmt::format("selected pnpm {} is not a standalone pnpm or Corepack Node CLI (unreadable metadata {})",
                    candidate.native(), metadata_path.native()),
        {root.error().text()}));
  }
  const std::string name = string_member_or_unknown(*root, "name");
  const std::string version = string_member_or_unknown(*root, "version");
  // Corepack's own version is not compared, because it is not pnpm's. Which pnpm it delivers is
  // checked after the preparer has run, in the staged package.json under this store name. The
  // returned views point at literals, so they outlive the call.
  if (name == "corepack" && same_components(candidate, package_dir / kCorepackEntry)) {
    return SelectedPnpm{package_dir, "/bootstrap/dist/pnpm.js", "corepack/v1/pnpm/10.34.6"};
  }
  // Name, version and position must all agree: a file elsewhere in the right package, say
  // /opt/pnpm/dist/pnpm.cjs, is still refused, because the sandbox entry given here assumes
  // bin/pnpm.cjs.
  if (name == "pnpm" && version == kPinnedPnpmVersion && same_components(candidate, package_dir / kPnpmEntry)) {
    return SelectedPnpm{package_dir, "/toolchain/pnpm/bin/pnpm.cjs", "pnpm"};
  }
  return std::unexpected(error::ContextError(
      fmt::format("selected pnpm {} is {}@{}, not pnpm {} (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)",
                  candidate.native(), name, version, kPinnedPnpmVersion)));
}

// For /usr/bin/node the base is /usr and the result /usr/lib/node_modules/corepack/dist/pnpm.js.
// Pass the canonical node, or a link in another prefix would lead to that prefix. The result is
// not checked for existence, so error messages can name it.
std::filesystem::path node_corepack_shim_path(const std::filesystem::path& node) {
  stdfs::path base = node;
  if (node.has_parent_path() && node.parent_path().has_parent_path() && node.parent_path() != node.root_path()) {
    base = node.parent_path().parent_path();
  }
  return base / "lib" / "node_modules" / "corepack" / "dist" / "pnpm.js";
}

std::optional<std::filesystem::path> node_corepack_shim(const std::filesystem::path& node) {
  const stdfs::path shim = node_corepack_shim_path(node);
  if (!is_regular_following_links(shim)) return std::nullopt;
  std::error_code ec;
  auto canonical = stdfs::canonical(shim, ec);
  // If resolving fails after the file was seen, the joined path is still returned; the inspection
  // that follows reports what is wrong with it.
  return ec ? shim : canonical;
}

// An empty KAVRO_PNPM counts as unset, so the ordinary search still runs. When /proc/self/exe
// cannot be read, the program path stays empty and the pinned pnpm is simply not found.
PnpmSearch pnpm_search_of_this_process() {
  PnpmSearch search;
  if (const char* named = std::getenv(std::string(kPnpmSetting).c_str()); named != nullptr && *named != '\0') {
    search.setting = stdfs::path(named);
  }
  std::error_code ec;
  search.program = stdfs::read_symlink("/proc/self/exe", ec);
  return search;
}

// Walks up from the program's folder and takes the nearest match. For /src/kavro/build/app it
// tries /src/kavro/build, /src/kavro, /src and then /. It tests only that the entry is a file; the
// caller still has to inspect it.
std::optional<std::filesystem::path> pinned_pnpm_beside(const std::filesystem::path& program) {
  if (program.empty()) return std::nullopt;
  for (stdfs::path dir = program.parent_path();; dir = dir.parent_path()) {
    const stdfs::path entry = dir / "tools" / "web-app-toolchain" / "node_modules" / "pnpm" / kPnpmEntry;
    if (is_regular_following_links(entry)) {
      std::error_code ec;
      auto canonical = stdfs::canonical(entry, ec);
      return ec ? entry : canonical;
    }
    // Tested after the lookup, so the root itself is tried too. Without it the loop would not end,
    // since the parent of "/" is "/" again.
    if (dir == dir.root_path() || !dir.has_parent_path()) return std::nullopt;
  }
}

std::expected<std::filesystem::path, error::ContextError> select_pnpm_candidate(const std::filesystem::path& node) {
  return select_pnpm_candidate(node, pnpm_search_of_this_process());
}

std::expected<std::filesystem::path, error::ContextError> select_pnpm_candidate(const std::filesystem::path& node,
                                                                                const PnpmSearch& search) {
  // Every refusal ends with what the operator can do about it.
  const auto with_hint = [](error::ContextError e) {
    return std::unexpected(error::ContextError(
        fmt::format("{}; set {} to pnpm {}'s bin/pnpm.cjs (scripts/setup.sh installs it under tools/web-app-toolchain)",
                    full_error_text(e), kPnpmSetting, kPinnedPnpmVersion)));
  };
  // Once the setting is there, its failure ends the selection: falling back to PATH would quietly
  // use a different pnpm from the one the operator named.
  if (search.setting) {
    auto checked = inspect_pnpm_candidate(*search.setting);
    if (!checked) {
      return std::unexpected(
          with_cause(fmt::format("{} {} is not pnpm {} (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)",
                                 kPnpmSetting, search.setting->native(), kPinnedPnpmVersion),
                     std::move(checked.error())));
    }
    std::error_code ec;
    auto canonical = stdfs::canonical(*search.setting, ec);
    return ec ? *search.setting : canonical;
  }
  // Inspected up front because it serves both cases below, a refused PATH pnpm and none at all.
  // Its own failure is not reported; it just stops being an option.
  const auto pinned = pinned_pnpm_beside(search.program);
  const bool pinned_ok = pinned && inspect_pnpm_candidate(*pinned).has_value();
  auto on_path = find_on_path("pnpm");
  if (on_path) {
    auto checked = inspect_pnpm_candidate(*on_path);
    if (checked) return *on_path;
    if (pinned_ok) {
      std::fputs(fmt::format("skipping PATH pnpm {}: not pnpm {} Node CLI or Corepack shim; using {}\n",
                             on_path->native(), kPinnedPnpmVersion, pinned->native())
                     .c_str(),
                 stderr);
      return *pinned;
    }
    // A shim that is the very file PATH led to has already been refused, and trying it again would
    // fail the same way, so it counts as no shim.
    auto shim = node_corepack_shim(node);
    if (!shim || same_components(*shim, *on_path)) {
      return with_hint(with_cause(
          fmt::format("PATH pnpm {} is not pnpm {} (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`), and "
                      "Node {} has no bundled Corepack at {}",
                      on_path->native(), kPinnedPnpmVersion, node.native(), node_corepack_shim_path(node).native()),
          std::move(checked.error())));
    }
    auto via_shim = check_shim(checked.error(), *shim,
                               fmt::format("skipping PATH pnpm {}: not pnpm {} Node CLI or Corepack shim; using {}\n",
                                           on_path->native(), kPinnedPnpmVersion, shim->native()));
    if (!via_shim) return with_hint(std::move(via_shim.error()));
    return via_shim;
  }
  if (pinned_ok) {
    std::fputs(fmt::format("pnpm is not on PATH; using {}\n", pinned->native()).c_str(), stderr);
    return *pinned;
  }
  auto shim = node_corepack_shim(node);
  if (!shim) {
    return with_hint(with_cause(fmt::format("pnpm is not on PATH and Node {} has no bundled Corepack at {}",
                                            node.native(), node_corepack_shim_path(node).native()),
                                std::move(on_path.error())));
  }
  auto via_shim = check_shim(on_path.error(), *shim,
                             fmt::format("no usable pnpm on PATH; using Node-bundled Corepack {} (set {} to use "
                                         "another pnpm)\n",
                                         shim->native(), kPnpmSetting));
  if (!via_shim) return with_hint(std::move(via_shim.error()));
  return via_shim;
}

// Reads at most one byte past the limit, which is enough to tell "full" from "too long" without
// trusting a reported size. With a limit of 131072 the reads ask for 65536, 65536 and then 1: if
// the last one returns nothing the file fits exactly, if it returns a byte the file is refused.
std::expected<std::string, error::ContextError> read_limited_file(const std::filesystem::path& path,
                                                                  std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(with_cause(fmt::format("read {}", path.native()), os_error(errno)));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int read_errno = errno;
      ::close(fd);
      return std::unexpected(with_cause(fmt::format("read {}", path.native()), os_error(read_errno)));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (bytes.size() > limit) return std::unexpected(error::ContextError(fmt::format("{} exceeds limit", path.native())));
  return bytes;
}

// Recursive, with one budget shared by reference across the whole tree. The target must not exist
// yet, since mkdir and copy_file both refuse an existing one. A failure leaves what was copied so
// far, so the caller has to remove the target.
std::expected<void, error::ContextError> copy_pnpm_package(const std::filesystem::path& source,
                                                           const std::filesystem::path& target, std::uint64_t& budget) {
  struct stat st {};
  // lstat, not stat, so that a link is seen as a link and falls through to the refusal at the end.
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(target.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
    std::error_code ec;
    std::vector<std::string> names;
    // The names are gathered first so that the directory is closed again before the recursion, and
    // a deep tree does not hold one open handle per level.
    for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().native());
    }
    if (ec) return std::unexpected(os_error(ec));
    for (const auto& name : names) {
      if (auto copied = copy_pnpm_package(source / name, target / name, budget); !copied) return copied;
    }
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Compared before subtracting, because the budget is unsigned and would wrap round to a huge
    // number.
    if (size > budget) return std::unexpected(error::ContextError("selected pnpm package exceeds 256 MiB"));
    budget -= size;
    std::error_code ec;
    stdfs::copy_file(source, target, ec);
    if (ec) return std::unexpected(os_error(ec));
    return {};
  }
  return std::unexpected(error::ContextError("selected pnpm package contains a non-regular entry"));
}

}  // namespace kavro::web_app_toolchain
