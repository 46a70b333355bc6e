/*
 * Rules on who may use a pack's APIs and tools, in two stages. The checks that take a pack folder
 * read its files and return an error for the first audience, path or duplicate that breaks a rule.
 * The two run-time answers are more forgiving about text but stricter in outcome: a value that is
 * not clearly member closes the API or tool to members. Both stages read audience.json through the
 * same reader, so a malformed file is an error in either one.
 */
#include "pack/api_audiences.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "capability_markdown/frontmatter.hpp"
#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kMember = "member";

bool defines_api(const std::vector<SchemaObject>& objects, std::string_view path) {
  for (const auto& o : objects) {
    if (o.kind == "api" && o.name == path) return true;
  }
  return false;
}

// The answer a route gives for a stated audience: only a clear "member"
// opens an API to members.
std::string route_audience(std::string_view stated) {
  return text::trim_unicode(stated) == kMember ? std::string(kMember) : std::string(kAdmin);
}

}  // namespace

// Stricter than route_audience: "Member" or an empty text is an error here but simply admin there.
// The comparison is case-sensitive and happens after trimming, and the trimmed word is what
// callers get back.
std::expected<std::string, std::string> parse_pack_audience(std::string_view text) {
  const auto t = text::trim_unicode(text);
  if (t == kAdmin || t == kMember) return std::string(t);
  return std::unexpected(std::string("a pack audience is admin or member"));
}

std::expected<std::optional<std::vector<ApiAudienceRow>>, std::string> read_api_audiences(
    const stdfs::path& pack_folder) {
  const auto file = pack_folder / "audience.json";
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return std::nullopt;
  auto text = detail::read_whole_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = parse_api_audience_file(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->apis);
}

std::expected<void, std::string> check_pack_apis(const stdfs::path& pack_folder, std::string_view bound_prefix,
                                                 std::string_view declared_prefix,
                                                 const std::vector<SchemaObject>& objects) {
  auto rows = read_api_audiences(pack_folder);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Without the file there is nothing to check. Only listed rows are examined below, so an API
  // that the schema defines but no row names is no error here; resolve_pack_api_route answers
  // admin for it.
  if (!*rows) return {};
  std::set<std::string, std::less<>> seen;
  for (const auto& row : **rows) {
    // The audience is checked before the leftover rule below, so even a row that is about to be
    // passed over must state admin or member.
    if (auto audience = parse_pack_audience(row.audience); !audience)
      return std::unexpected(std::move(audience.error()));
    // A row the rewrite left under the declared prefix names an API the
    // rewritten schema no longer has, unless the schema still defines it.
    if (bound_prefix != declared_prefix && is_pack_api_path(declared_prefix, row.path) &&
        !defines_api(objects, row.path)) {
      // With declared prefix crm and bound prefix sales, a row for /crm/contacts is passed over
      // when no api object has that path. If the schema still defines it, the row goes on to the
      // bound-prefix check. Passed-over rows do not enter the duplicate set.
      continue;
    }
    if (!is_pack_api_path(bound_prefix, row.path)) {
      return std::unexpected(fmt::format("a pack API path must start with /{}/ and name a next segment", bound_prefix));
    }
    if (!seen.insert(row.path).second) return std::unexpected(fmt::format("pack API {} is declared twice", row.path));
    if (!defines_api(objects, row.path)) return std::unexpected(fmt::format("pack API {} is not defined", row.path));
  }
  return {};
}

std::expected<void, std::string> check_pack_tool_audiences(const stdfs::path& pack_folder) {
  const auto tools = pack_folder / "tools";
  std::error_code ec;
  if (!stdfs::is_directory(tools, ec)) return {};
  stdfs::directory_iterator it(tools, ec);
  if (ec) return std::unexpected(detail::io_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto status = stdfs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(detail::io_text(ec));
    if (stdfs::is_symlink(status)) continue;
    if (!detail::is_markdown_declaration(it->path().filename().string())) continue;
    auto text = detail::read_whole_file(it->path());
    if (!text) return std::unexpected(std::move(text.error()));
    // A declaration that states no audience passes; only a stated value has to be valid.
    if (auto stated = capability_markdown::frontmatter_audience(*text)) {
      if (auto audience = parse_pack_audience(*stated); !audience) return std::unexpected(std::move(audience.error()));
    }
  }
  // A failed increment also makes the iterator equal to the end, so the loop stops just as it does
  // after the last entry. Without this check a half-read folder would pass.
  if (ec) return std::unexpected(detail::io_text(ec));
  return {};
}

// The first listed pack whose bound prefix claims the path decides, and the search never goes on
// to a later pack. Within that pack the order is: no id means admin, then an api override, then
// the pack's own row, then admin. Errors stay distinct from nothing, which means that no pack
// claims the path.
std::expected<std::optional<std::string>, std::string> resolve_pack_api_route(const stdfs::path& module_root,
                                                                              std::string_view request_path) {
  auto listed = list_installed_packs(module_root, true);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& record : *listed) {
    if (!is_pack_api_path(record.bound_prefix, request_path)) continue;
    if (record.id.empty()) return std::string(kAdmin);
    for (const auto& entry : record.audience_override) {
      if (entry.kind == "api" && entry.name == request_path) return route_audience(entry.audience);
    }
    auto folder = pack_directory(module_root.string(), record.name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto rows = read_api_audiences(module_root / *folder);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (*rows) {
      for (const auto& row : **rows) {
        if (row.path == request_path) return route_audience(row.audience);
      }
    }
    return std::string(kAdmin);
  }
  // No installed pack claims the path: a folder under system/packs with its
  // first word that the listing could not account for still keeps it closed.
  if (!request_path.starts_with('/')) return std::nullopt;
  // For /crm/contacts the second slash is at 4, so the word is the three characters from 1, "crm".
  // A bare /crm has no second slash and names no pack API.
  const auto slash = request_path.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto word = request_path.substr(1, slash - 1);
  if (!is_lowercase_word(word)) return std::nullopt;
  // A listed pack with this name or prefix has already had its say in the loop above and did not
  // claim the path, so its folder must not close the path now.
  for (const auto& record : *listed) {
    if (record.name == word || record.bound_prefix == word) return std::nullopt;
  }
  struct stat st {};
  const auto folder = module_root / "system/packs" / std::string(word);
  if (::lstat(folder.c_str(), &st) != 0) {
    // Only a folder that does not exist counts as no pack. Other failures, such as a denied
    // permission, are returned, so the caller does not mistake an unknown state for a path outside
    // every pack.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  if (S_ISDIR(st.st_mode)) return std::string(kAdmin);
  return std::nullopt;
}

bool pack_tool_use_rule(const InstalledPacks& packs, std::string_view tool_dir, std::string_view name,
                        std::string_view declared_audience, bool is_admin) {
  if (is_admin || !is_pack_folder_file(tool_dir, "tools")) return true;
  if (!packs.available) return false;
  // The prefix system/packs/ is 13 characters long. For system/packs/crm/tools/ the rest is
  // "crm/tools/", the slash is at 3, and what follows the name must be exactly "/tools/"; a deeper
  // folder or a missing final slash is refused.
  auto rest = tool_dir.starts_with("system/packs/") ? tool_dir.substr(13) : tool_dir.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/tools/") return false;
  const auto pack_name = rest.substr(0, slash);
  if (!is_lowercase_word(pack_name)) return false;
  for (const auto& installed : packs.packs) {
    if (installed.name != pack_name) continue;
    // A pack listed without an id is closed to members whatever its tools declare, matching the
    // admin answer its API routes get.
    if (installed.id.empty()) return false;
    return effective_tool_audience(installed, std::string(name), std::string(declared_audience)) == kMember;
  }
  return false;
}

}  // namespace kavro::pack
