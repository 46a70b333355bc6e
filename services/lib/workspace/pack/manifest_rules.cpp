/*
 * Checks a pack's manifest in stages, from the file and its JSON to names, version and dependency
 * forms, and stops at the first failure with its text. The version parser underlies both the
 * manifest check and the comparison of requirements. Dependency checking draws on the
 * installed-pack listing, which itself calls parse_pack_manifest for folders, so that function
 * must not call the listing in turn. The name and path tests at the end are pure string checks
 * tied to a pack's prefix.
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

// `0` passes but `01` does not. The end-pointer test refuses leftovers such as `3-beta`, and
// from_chars reports a number beyond 64 bits as an error. Signs and spaces fail too, since
// from_chars does not take them for an unsigned value.
bool read_number(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  const auto* end = part.data() + part.size();
  const auto [ptr, ec] = std::from_chars(part.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Plain ASCII ranges, so the result does not depend on the locale and bytes of multi-byte
// characters never match.
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

std::expected<bool, std::string> pack_version_satisfies(std::string_view requirement, std::string_view version) {
  // The version is checked before the requirement is looked at, so a malformed version is an error
  // even against `*`.
  auto have = parse_pack_version(version);
  if (!have) return std::unexpected(have.error());
  if (requirement == "*") return true;
  if (requirement.starts_with(">=")) {
    auto floor = parse_pack_version(requirement.substr(2));
    if (!floor) return std::unexpected(floor.error());
    // Numbers are compared in the order major, minor, patch, so 1.10.0 meets `>=1.9.3`. There is
    // no upper bound: 2.0.0 meets it too.
    return *have >= *floor;
  }
  // `==1.0.0` and `=>1.0.0` are excluded here so that they get the error about requirement forms.
  // Otherwise the rest, `=1.0.0` or `>1.0.0`, would be reported as a bad version.
  if (requirement.starts_with('=') && !requirement.starts_with("==") && !requirement.starts_with("=>")) {
    auto exact = parse_pack_version(requirement.substr(1));
    if (!exact) return std::unexpected(exact.error());
    return *have == *exact;
  }
  return std::unexpected(std::string(kBadRequirement));
}

std::expected<Manifest, std::string> parse_pack_manifest(const std::filesystem::path& folder) {
  const auto missing = [] { return std::unexpected(std::string("a pack repository needs pack.json at its root")); };
  const auto text = detail::read_whole_file_or_why(folder / "pack.json");
  // A manifest too large to read is over the limits, not missing.
  if (!text && text.error().code == detail::WholeFileErrc::kOverLimit) return std::unexpected(text.error().text);
  // Apart from the size limit, a read failure of whatever kind and text that is not UTF-8 give the
  // same answer as an absent file.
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
    // Only the form of the requirement matters here. `0.0.0` is a valid version, so an error can
    // come only from the requirement, and a plain false, as for `>=1.0.0`, is ignored.
    if (auto form = pack_version_satisfies(depend.version, "0.0.0"); !form) return std::unexpected(form.error());
  }
  return manifest;
}

std::expected<void, std::string> check_pack_dependencies(const std::filesystem::path& module_root,
                                                         const Manifest& manifest, std::string_view replaced_id) {
  // The listing is read once and serves every dependency below. They are checked in manifest
  // order, and the first one not met decides the error.
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return std::unexpected(installed.error());
  for (const auto& depend : manifest.depends) {
    if (!is_lowercase_word(depend.id)) {
      return std::unexpected(std::string("a pack dependency id is a lowercase word starting with a letter"));
    }
    std::string version;
    // While a pack is being replaced, the listing may still show its old version. If `crm` 2.0.0
    // replaces 1.0.0 and a dependency asks for `crm` `>=2.0.0`, the new version is the one
    // measured.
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

// The sense is inverted compared with parse_pack_version: a value here is the error text, and an
// empty result means the version is valid.
std::optional<std::string> validate_pack_version(std::string_view text) {
  auto parsed = parse_pack_version(text);
  if (!parsed) return std::move(parsed.error());
  return std::nullopt;
}

// With prefix `crm`, `crm__notes` passes. `crm_notes` lacks the second underscore, and
// `crm___notes` fails because its rest starts with an underscore instead of a letter.
bool is_prefixed_schema_name(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix)) return false;
  auto rest = name.substr(prefix.size());
  if (!rest.starts_with("__")) return false;
  rest.remove_prefix(2);
  if (rest.empty() || rest.size() > 64 || !is_lower_letter(rest.front())) return false;
  return std::ranges::all_of(rest, [](char c) { return is_lower_letter(c) || is_digit(c) || c == '_'; });
}

bool is_pack_api_path(std::string_view prefix, std::string_view path) {
  if (path.empty() || path.size() > 200 || path.front() != '/') return false;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  // Comparing the whole first segment keeps `/crmx/items` from passing for prefix `crm`. Without a
  // second slash, as in `/crm`, there is no segment after the prefix and the path is refused.
  if (path.substr(0, slash) != prefix || slash == std::string_view::npos) return false;
  auto rest = path.substr(slash + 1);
  while (true) {
    const auto next = rest.find('/');
    const auto segment = rest.substr(0, next);
    // An empty segment comes from a doubled or trailing slash, so `/crm//items` and `/crm/items/`
    // both fail. The size test precedes `front`, which needs at least one character.
    if (segment.empty() || segment.size() > 64 || !is_lower_letter(segment.front())) return false;
    const bool clean =
        std::ranges::all_of(segment, [](char c) { return is_lower_letter(c) || is_digit(c) || c == '_' || c == '-'; });
    if (!clean) return false;
    if (next == std::string_view::npos) return true;
    // Each pass removes a segment and its slash, so the loop ends at the last segment or at the
    // first bad one.
    rest.remove_prefix(next + 1);
  }
}

std::expected<std::optional<std::string>, std::string> find_separate_screen_repository(
    const std::filesystem::path& folder) {
  auto manifest = parse_pack_manifest(folder);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // The full manifest check has passed by now, so the returned id is a lowercase word. A manifest
  // without `web` and one whose `web` has no `frontend` both give the empty result, which is not
  // an error.
  if (manifest->web && manifest->web->frontend) return std::optional<std::string>(manifest->id);
  return std::optional<std::string>();
}

}  // namespace kavro::pack
