/*
 * Makes sure a module has its packs folder and the README in it, without replacing anything
 * already there. Control goes down one level at a time, from the module root to `system` to
 * `packs`, and each step works relative to the directory handle opened by the step before. The
 * README is then published only if its name is free; a name already taken, whether seen beforehand
 * or lost to another process while publishing, is judged by existing_readme. Running it again on a
 * finished module changes nothing.
 */
#include "pack/packs_readme.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "fs/dir_fd.hpp"
#include "repo/new_file_publish.hpp"

namespace kavro::pack {
namespace {

// Adjacent literals join, so a line of the text ends only at `\n`: "Change the Web " and "App"
// print together. Each target appears twice, as a relative link and as a wiki link. An edit here
// reaches only modules that have no README yet.
constexpr std::string_view kReadme =
    "# Packs\n"
    "\n"
    "- [Pack operations](../cortex/models/kavro/modules/packs.md)\n"
    "- [[/system/cortex/models/kavro/modules/packs|Pack operations]]\n"
    "- [Change the Web "
    "App](../cortex/models/procedures/change-the-web-app.md)\n"
    "- [[/system/cortex/models/procedures/change-the-web-app|Change the Web "
    "App]]\n";

std::unexpected<PacksReadmeError> io_error(const fs::Error& error) {
  return std::unexpected(PacksReadmeError{PacksReadmeError::Kind::kIo, error.text()});
}

std::unexpected<PacksReadmeError> refused(std::string text) {
  return std::unexpected(PacksReadmeError{PacksReadmeError::Kind::kRefused, std::move(text)});
}

// The directory `name` in `parent`, created when missing; an existing entry
// must be a real directory (looked at without following a link).
std::expected<fs::DirFd, PacksReadmeError> plain_directory(const fs::DirFd& parent, std::string_view name,
                                                           const std::filesystem::path& shown) {
  // Creating first and looking only on EEXIST leaves no gap in which another process could add the
  // entry between a check and the creation.
  auto made = fs::create_directory_at(parent, name, 0777);
  if (made) {
    // The new entry must outlive a crash before the README is published in it.
    if (auto synced = fs::sync_directory(parent); !synced) return io_error(synced.error());
  } else if (made.error().os_error == EEXIST) {
    auto st = fs::status_at(parent, name);
    if (!st) return io_error(st.error());
    // An entry that vanished since EEXIST has no status and is refused as well; a link fails
    // S_ISDIR because its own mode is looked at.
    if (!st->has_value() || !S_ISDIR((*st)->st_mode)) {
      return refused(fmt::format("{} must be a plain directory; left unchanged", shown.string()));
    }
  } else {
    return io_error(made.error());
  }
  auto opened = fs::open_directory_at(parent, name);
  if (!opened) return io_error(opened.error());
  return std::move(*opened);
}

// Done when the README entry is a regular file, the refusal otherwise.
std::expected<void, PacksReadmeError> existing_readme(const fs::DirFd& packs, const std::filesystem::path& shown) {
  auto st = fs::status_at(packs, "README.md");
  if (!st) return io_error(st.error());
  if (st->has_value() && S_ISREG((*st)->st_mode)) return {};
  return refused(fmt::format("{} must be a plain file; left unchanged", shown.string()));
}

}  // namespace

std::string_view packs_readme_text() { return kReadme; }

std::string PacksReadmeError::caller_text() const {
  return kind == Kind::kIo ? fmt::format("module root: {}", text) : text;
}

std::expected<void, PacksReadmeError> ensure_packs_readme(const std::filesystem::path& module_root) {
  auto root = fs::open_path_nofollow(module_root);
  if (!root) return io_error(root.error().error);
  auto system = plain_directory(*root, "system", module_root / "system");
  if (!system) return std::unexpected(std::move(system.error()));
  auto packs = plain_directory(*system, "packs", module_root / "system" / "packs");
  if (!packs) return std::unexpected(std::move(packs.error()));

  const auto shown = module_root / "system" / "packs" / "README.md";
  auto st = fs::status_at(*packs, "README.md");
  if (!st) return io_error(st.error());
  // Whatever holds the name, a folder or a link included, ends the work here.
  if (st->has_value()) return existing_readme(*packs, shown);

  // This empties `packs`, so the code below must use `shared`.
  auto shared = std::make_shared<const fs::DirFd>(std::move(*packs));
  auto published = repo::publish_new_file(shared, "system/packs/README.md", "README.md", kReadme);
  if (published) return {};
  // A concurrent first set-up won the name: its README is as good as ours.
  if (published.error().kind() == repo::RepoCommitError::Kind::kAlreadyExists) return existing_readme(*shared, shown);
  // Other publishing failures count as kIo, so caller_text puts "module root: " before them.
  return std::unexpected(PacksReadmeError{PacksReadmeError::Kind::kIo, published.error().text()});
}

}  // namespace kavro::pack
