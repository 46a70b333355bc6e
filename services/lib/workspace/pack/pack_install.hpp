#pragma once
// The install road of a pack: fetch the repository into a private temporary
// tree, check it for the bound prefix it will live under, show the caller
// what it would accept, and once the caller names the exact commit, place
// the pack folder, activate its schema, write its pack book and pin it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/temp_tree.hpp"
#include "pack/content_checks.hpp"
#include "pack/install_record.hpp"

namespace kavro::pack {

inline constexpr std::string_view kBoundPrefixInvalid = "a bound prefix is a lowercase word starting with a letter";
inline constexpr std::string_view kPackAlreadyInstalled = "that pack is already installed";
inline constexpr std::string_view kPrefixTaken =
    "another pack already uses this prefix; choose a different bound prefix";
inline constexpr std::string_view kPackFolderExists = "the pack folder already exists";
inline constexpr std::size_t kInstallWarningLimit = 2000;

struct InstallRequest {
  std::string repository;
  std::optional<std::string> source_ref;
  std::optional<std::string> accepted_commit;
  std::optional<std::string> bound_prefix;
};

// A fetched and checked pack; its temporary directory goes with it.
struct FetchedPack {
  CheckedPack checked;
  std::filesystem::path tree;
  std::string commit;
  fs::TempTree temp;
};

struct InstallPreview {
  std::string id;
  std::string name;
  std::string declared_prefix;
  std::string bound_prefix;
  std::string repository;
  std::string source_ref;
  std::string commit;
  std::string version;
  std::vector<Depend> depends;
  std::optional<Web> web;
  Touches touches;
  std::string warning;
};

using InstallResult = std::variant<InstallPreview, InstallRecord>;

// Clone, manifest, bound prefix (kBoundPrefixInvalid), prefix rewrite,
// content checks, dependencies, check_pack_install_free; the first refusal's
// text. Nothing in the module changes.
[[nodiscard]] std::expected<FetchedPack, std::string> fetch_and_check_pack(
    const std::filesystem::path& module_root, std::string_view repository, const std::optional<std::string>& source_ref,
    const std::optional<std::string>& bound_prefix);

// The acceptance record; the warning names the repository, the commit and
// all seventeen touched kinds, cut to kInstallWarningLimit bytes at a
// character boundary.
[[nodiscard]] InstallPreview pack_install_notice(std::string_view repository,
                                                 const std::optional<std::string>& source_ref,
                                                 const FetchedPack& fetched);

// Refusals: "the unreadable folder system/packs/{} already uses this name or
// prefix", kPackAlreadyInstalled, kPrefixTaken, the listing's text.
[[nodiscard]] std::expected<void, std::string> check_pack_install_free(const std::filesystem::path& module_root,
                                                                       const CheckedPack& pack,
                                                                       std::string_view bound_prefix);

// The preview unless `accepted_commit` is the fetched commit byte for byte;
// then the pack is placed, activated, booked and pinned. A failure after the
// copy takes the pack folder, its extension folder, its book and its pin
// back out, so a retry starts clean. Refusals: those of fetch_and_check_pack,
// kPackFolderExists, the called steps' texts.
[[nodiscard]] std::expected<InstallResult, std::string> install_pack(const std::filesystem::path& module_root,
                                                                     const InstallRequest& request);

// The pack book of a freshly placed pack (source ref "HEAD" when none).
[[nodiscard]] InstallRecord new_install_record(const CheckedPack& pack, std::string_view repository,
                                               const std::optional<std::string>& source_ref, std::string_view commit,
                                               const std::optional<std::string>& frontend_commit);

}  // namespace kavro::pack
