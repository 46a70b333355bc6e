/*
 * Decides whether a pack's manifest and its dependencies are acceptable. parse_pack_manifest loads
 * pack.json from a folder and checks the words and version forms in it, while
 * check_pack_dependencies compares the dependencies with what the module has installed. Both rest
 * on pack_version_satisfies, which in turn reads versions with parse_pack_version. The first
 * broken rule ends the check and its message is returned.
 */
#include "pack/manifest_rules.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "pack/detail/whole_file.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

constexpr std::string_view kBadVersion = "a pack version is major.minor.patch with no prerelease or build";
constexpr std::string_view kBadRequirement = "a pack dependency version is *, >=X.Y.Z, or =X.Y.Z";

// Takes plain decimal digits only. "0" passes, but "01" and an empty part do not; "1a" fails
// because parsing stops before the end, and a number beyond 64 bits fails through ec.
bool read_number(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  const auto* end = part.data() + part.size();
  const auto [ptr, ec] = std::from_chars(part.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::expected<PackVersion, std::string> parse_pack_version(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string(kBadVersion)); };
  const auto first = text.find('.');
  if (first == std::string_view::npos) return fail();
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return fail();
  PackVersion v;
  if (!read_number(text.substr(0, first), v.major) ||
      !read_number(text.substr(first + 1, second - first - 1), v.minor) ||
      !read_number(text.substr(second + 1), v.patch)) {
    return fail();
  }
  return v;
}

// An error means malformed input, while false means a well-formed requirement that is not met:
// "=1.2.0" against "1.2.1" gives false. The version is read first, so a malformed one is an error
// even for "*".
std::expected<bool, std::string> pack_version_satisfies(std::string_view requirement, std::string_view version) {
  auto have = parse_pack_version(version);
  if (!have) return std::unexpected(have.error());
  if (requirement == "*") return true;
  if (requirement.starts_with(">=")) {
    auto floor = parse_pack_version(requirement.substr(2));
    if (!floor) return std::unexpected(floor.error());
    return *have >= *floor;
  }
  // Without the two exclusions, "==1.0.0" would be cut to "=1.0.0" and reported as a bad version
  // instead of a bad requirement.
  if (requirement.starts_with('=') && !requirement.starts_with("==") && !requirement.starts_with("=>")) {
    auto exact = parse_pack_version(requirement.substr(1));
    if (!exact) return std::unexpected(exact.error());
    return *have == *exact;
  }
  return std::unexpected(std::string(kBadRequirement));
}

std::expected<Manifest, std::string> parse_pack_manifest(const std::filesystem::path& folder) {
  const auto missing = [] { return std::unexpected(std::string("a pack repository needs pack.json at its root")); };
  const auto text = detail::read_whole_file(folder / "pack.json");
  // An unreadable file and one that is not UTF-8 get the same message.
  if (!text || !text::is_valid_utf8(*text)) return missing();
  auto manifest = parse_manifest_text(*text);
  if (!manifest) return std::unexpected("pack.json is not a pack manifest: " + manifest.error());
  if (!is_lowercase_word(manifest->id) || !is_lowercase_word(manifest->name) || !is_lowercase_word(manifest->prefix)) {
    return std::unexpected(std::string("a pack id, name, and prefix are lowercase words starting with a letter"));
  }
  if (manifest->kavro != "*") return std::unexpected(std::string("this pack loader accepts kavro compatibility *"));
  if (auto version = parse_pack_version(manifest->version); !version) return std::unexpected(version.error());
  for (const auto& depend : manifest->depends) {
    if (!is_lowercase_word(depend.id)) {
      return std::unexpected(std::string("a pack dependency id is a lowercase word starting with a letter"));
    }
    // The version 0.0.0 is a well-formed probe: only the requirement's form can fail here, and the
    // answer itself is ignored, so ">=2.0.0" passes.
    if (auto form = pack_version_satisfies(depend.version, "0.0.0"); !form) return std::unexpected(form.error());
  }
  return manifest;
}

std::expected<void, std::string> check_pack_dependencies(const std::filesystem::path& module_root,
                                                         const Manifest& manifest, std::string_view replaced_id) {
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return std::unexpected(installed.error());
  for (const auto& depend : manifest.depends) {
    // Checked again because a Manifest from manifest_from_value has not been through
    // parse_pack_manifest.
    if (!is_lowercase_word(depend.id)) {
      return std::unexpected(std::string("a pack dependency id is a lowercase word starting with a letter"));
    }
    std::string version;
    // A dependency on the pack being replaced is measured against the new manifest's version, not
    // the installed one.
    if (!replaced_id.empty() && depend.id == replaced_id) {
      version = manifest.version;
    } else {
      const auto found =
          std::find_if(installed->begin(), installed->end(), [&](const InstallRecord& r) { return r.id == depend.id; });
      if (found == installed->end()) {
        return std::unexpected(
            fmt::format("pack {} is not installed; this loader does not fetch dependencies", depend.id));
      }
      version = found->version;
    }
    auto met = pack_version_satisfies(depend.version, version);
    if (!met) return std::unexpected(met.error());
    if (!*met) {
      return std::unexpected(fmt::format("installed pack {} is version {}, which does not satisfy {}", depend.id,
                                         version, depend.version));
    }
  }
  return {};
}

}  // namespace kavro::pack
