/*
 * Checks the package-manager files of a Web App, held in memory as a map from path to bytes, and
 * gathers patch files from disk into such a map. check_package_files drives the checks:
 * package.json first, then the lock, then the workspace file, and the first refusal ends the run
 * with its message. The registry host is passed down through the calls, so one run compares every
 * URL with the same value. Most string values end up in is_foreign_package_source, while tarball,
 * repo and directory entries of the lock meet the stricter is_npm_registry_url directly.
 */
#include "module_web_app/package_checks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/yaml_reader.hpp"
#include "module_web_app/sandbox.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::module_web_app {
namespace {

std::string foreign_text(std::string_view file, std::string_view label, std::string_view value,
                         std::string_view registry_host) {
  return fmt::format("{} {} names '{}', which is not https://{}", file, label, value, registry_host);
}

// Walks a JSON value depth first and tests its string values, not its keys; numbers, booleans and
// null pass. The label grows with each object level, so a bad value under foo, then bar, in
// pnpm.overrides is reported as pnpm.overrides.foo.bar. Array items keep the label of their array.
std::expected<void, std::string> walk_strings(std::string_view file, const std::string& label,
                                              const nlohmann::json& value, bool bare_top_keys,
                                              std::string_view registry_host) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (is_foreign_package_source(text, registry_host)) {
      return std::unexpected(foreign_text(file, label, text, registry_host));
    }
    return {};
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (auto r = walk_strings(file, label, item, bare_top_keys, registry_host); !r) return r;
    }
    return {};
  }
  if (value.is_object()) {
    // nlohmann's object is a std::map: members come in byte order of keys.
    for (const auto& [key, member] : value.items()) {
      // For a walk that starts with an empty label, bare_top_keys gives "packages" instead of
      // ".packages" at the first level.
      const auto child = bare_top_keys && label.empty() ? key : fmt::format("{}.{}", label, key);
      if (auto r = walk_strings(file, child, member, bare_top_keys, registry_host); !r) return r;
    }
  }
  return {};
}

// Accepts a relative path with at least one segment after patches/. "patches/a.patch" and
// "patches/x/a.patch" pass; "patches/", "patches/a//b" and "patches/../a" fail, because an empty,
// "." or ".." segment is refused wherever it stands.
bool is_patch_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.find("://") != std::string_view::npos) {
    return false;
  }
  if (!path.starts_with("patches/")) return false;
  std::string_view rest = path.substr(8);
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash the count is npos, so substr takes the whole rest and the last
    // segment is tested before the function returns true.
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// Sections that are no objects and versions that are no strings are skipped, not refused: the
// check is about where packages come from, not about the shape of the manifest.
std::expected<void, std::string> check_manifest(const std::string& bytes, std::string_view registry_host) {
  const auto manifest = nlohmann::json::parse(bytes, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected(std::string("package.json is not valid JSON"));
  if (!manifest.is_object()) return std::unexpected(std::string("package.json is not a JSON object"));
  static constexpr std::array<std::string_view, 4> kSections{"dependencies", "devDependencies", "optionalDependencies",
                                                             "peerDependencies"};
  for (const auto section : kSections) {
    const auto found = manifest.find(section);
    if (found == manifest.end() || !found->is_object()) continue;
    for (const auto& [name, value] : found->items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      if (is_foreign_package_source(text, registry_host)) {
        return std::unexpected(foreign_text("package.json", fmt::format("{}.{}", section, name), text, registry_host));
      }
    }
  }
  const auto pnpm = manifest.find("pnpm");
  if (pnpm != manifest.end() && pnpm->is_object()) {
    const auto overrides = pnpm->find("overrides");
    if (overrides != pnpm->end()) return check_override_values("pnpm.overrides", *overrides, registry_host);
  }
  return {};
}

// Looks at the resolution of each package entry. An entry without one, or with none of the three
// members below, passes; a resolution that is no mapping is refused, since its members could not
// be checked.
std::expected<void, std::string> check_lock_packages(const nlohmann::json& lock, std::string_view registry_host) {
  const auto packages = lock.find("packages");
  if (packages == lock.end()) return {};
  if (!packages->is_object()) return std::unexpected(std::string("pnpm-lock.yaml packages is not a mapping"));
  for (const auto& [key, entry] : packages->items()) {
    if (!entry.is_object()) continue;
    const auto resolution = entry.find("resolution");
    if (resolution == entry.end()) continue;
    if (!resolution->is_object()) {
      return std::unexpected(fmt::format("pnpm-lock.yaml {} names a resolution that is not a mapping", key));
    }
    // These members have to be registry URLs, not merely free of foreign marks. A directory of
    // "../x" is refused here, although is_foreign_package_source would let that text through.
    for (const char* member : {"tarball", "repo", "directory"}) {
      const auto found = resolution->find(member);
      if (found == resolution->end()) continue;
      // A number or a mapping here is no registry URL either: it is refused
      // with nothing between the quotes.
      const std::string text = found->is_string() ? found->get<std::string>() : std::string();
      if (!is_npm_registry_url(text, registry_host)) {
        return std::unexpected(foreign_text("pnpm-lock.yaml", key, text, registry_host));
      }
    }
  }
  return {};
}

// A patch entry comes in two shapes: a bare string, taken as the path itself, or a mapping with a
// string member path. Anything else leaves path null and is refused.
std::expected<void, std::string> check_lock_patches(const nlohmann::json& lock) {
  const auto patched = lock.find("patchedDependencies");
  if (patched == lock.end()) return {};
  if (!patched->is_object()) return std::unexpected(std::string("pnpm-lock.yaml patchedDependencies is not a mapping"));
  for (const auto& [key, entry] : patched->items()) {
    const nlohmann::json* path = nullptr;
    if (entry.is_string()) {
      path = &entry;
    } else if (entry.is_object()) {
      const auto found = entry.find("path");
      if (found != entry.end() && found->is_string()) path = &*found;
    }
    if (path == nullptr) {
      return std::unexpected(
          fmt::format("pnpm-lock.yaml {} names a patchedDependencies entry without a path under patches/", key));
    }
    const auto& text = path->get_ref<const std::string&>();
    if (!is_patch_path(text)) {
      return std::unexpected(
          fmt::format("pnpm-lock.yaml {} names '{}', which is not a path under patches/", key, text));
    }
  }
  return {};
}

// pnpm takes settings from the workspace file too (registries, proxies,
// store and network options among them), so only the keys a build needs
// pass: the workspace globs, version catalogs and the build-script lists,
// which stay inert because every pnpm run ignores scripts.
constexpr std::array<std::string_view, 5> kWorkspaceKeys{"packages", "catalog", "catalogs", "onlyBuiltDependencies",
                                                         "ignoredBuiltDependencies"};
// This text is what the error message shows, so it has to change together with kWorkspaceKeys. A
// key added there also needs a check of its value in check_workspace_file, which otherwise lets
// the value pass unread.
constexpr std::string_view kWorkspaceKeyList =
    "packages, catalog, catalogs, onlyBuiltDependencies and ignoredBuiltDependencies";

bool is_workspace_glob(std::string_view glob) {
  if (glob.empty() || glob.front() == '/' || glob.find('\\') != std::string_view::npos ||
      glob.find('\0') != std::string_view::npos || glob.find(':') != std::string_view::npos) {
    return false;
  }
  std::string_view rest = glob.starts_with('!') ? glob.substr(1) : glob;
  for (;;) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// A key written without a value reads as null in YAML and counts as an empty list. accept is a
// plain function pointer, so a lambda passed here must not capture. An item that is no string is
// shown as JSON in the message, for example '5'.
std::expected<void, std::string> check_string_list(std::string_view key, const nlohmann::json& value,
                                                   bool (*accept)(std::string_view)) {
  if (value.is_null()) return {};
  if (!value.is_array()) return std::unexpected(fmt::format("pnpm-workspace.yaml {} is not a list", key));
  for (const auto& item : value) {
    if (!item.is_string() || !accept(item.get_ref<const std::string&>())) {
      return std::unexpected(fmt::format("pnpm-workspace.yaml {} holds '{}', which is not allowed", key,
                                         item.is_string() ? item.get<std::string>() : item.dump()));
    }
  }
  return {};
}

// The first loop makes sure that each entry is a string; after it, walk_strings has one flat level
// to test. A foreign version is reported under its full path, such as catalogs.old.react for the
// package react in the named catalog old.
std::expected<void, std::string> check_catalog(const std::string& label, const nlohmann::json& value,
                                               std::string_view registry_host) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(fmt::format("pnpm-workspace.yaml {} is not a mapping", label));
  for (const auto& [name, spec] : value.items()) {
    if (!spec.is_string()) {
      return std::unexpected(fmt::format("pnpm-workspace.yaml {}.{} is not a version text", label, name));
    }
  }
  return walk_strings("pnpm-workspace.yaml", label, value, false, registry_host);
}

// Blank and comment lines only: a YAML text without a document. Lines end
// where YAML ends them, so a lone CR cannot hide a mapping in a "comment".
bool holds_only_comments(std::string_view text) {
  const auto lines = json::yaml_line_breaks_as_lf(text);
  for (const auto line : text::split_at(lines, '\n')) {
    // Trimming comes before the '#' test, so indented comments count as comments. A line such as
    // "---" does not, and sends the text on to the YAML reader.
    const auto trimmed = text::trim_unicode(line);
    if (!trimmed.empty() && !trimmed.starts_with('#')) return false;
  }
  return true;
}

// A file of blanks and comments, or one whose document is null, sets nothing and is accepted
// early. Any other file must be a mapping.
std::expected<void, std::string> check_workspace_file(const std::string& bytes, std::string_view registry_host) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string("pnpm-workspace.yaml is not UTF-8"));
  if (holds_only_comments(bytes)) return {};
  const auto workspace = json::read_yaml_document(bytes);
  if (!workspace) return std::unexpected(std::string("pnpm-workspace.yaml is not valid YAML"));
  if (workspace->is_null()) return {};
  if (!workspace->is_object()) return std::unexpected(std::string("pnpm-workspace.yaml is not a mapping"));
  // The keys are checked before any value, so an unknown key is reported even when a permitted one
  // holds a bad value too. The comparison is exact, including case.
  for (const auto& [key, value] : workspace->items()) {
    if (std::ranges::find(kWorkspaceKeys, key) == kWorkspaceKeys.end()) {
      return std::unexpected(
          fmt::format("pnpm-workspace.yaml may hold only {}; it also sets '{}'", kWorkspaceKeyList, key));
    }
  }
  if (const auto packages = workspace->find("packages"); packages != workspace->end()) {
    if (auto r = check_string_list("packages", *packages, is_workspace_glob); !r) return r;
  }
  for (const char* key : {"onlyBuiltDependencies", "ignoredBuiltDependencies"}) {
    const auto found = workspace->find(key);
    if (found == workspace->end()) continue;
    // The lambda fixes the second argument, which lets the two-argument check fit the accept
    // parameter. sanitize_package_json tests dependency names with the same call.
    const auto is_name = [](std::string_view name) { return is_valid_npm_package_spec(name, false); };
    if (auto r = check_string_list(key, *found, is_name); !r) return r;
  }
  if (const auto catalog = workspace->find("catalog"); catalog != workspace->end()) {
    if (auto r = check_catalog("catalog", *catalog, registry_host); !r) return r;
  }
  // A null catalogs is skipped here because the object test below would refuse it; check_catalog
  // grants the same to a null catalog.
  if (const auto catalogs = workspace->find("catalogs"); catalogs != workspace->end() && !catalogs->is_null()) {
    if (!catalogs->is_object()) return std::unexpected(std::string("pnpm-workspace.yaml catalogs is not a mapping"));
    for (const auto& [name, catalog] : catalogs->items()) {
      if (auto r = check_catalog("catalogs." + name, catalog, registry_host); !r) return r;
    }
  }
  return {};
}

}  // namespace

// An empty result makes is_npm_registry_url false for any text, so a setting that does not parse
// leads to refusals, not to an open check.
std::string npm_registry_host() {
  const auto parsed = url::parse(npm_registry_endpoint());
  return parsed && parsed->host ? parsed->host->text : std::string();
}

// The host has to be equal, not merely end alike, and a URL carrying a user name, a password or a
// port is refused even on the right host. The path is not looked at.
bool is_npm_registry_url(std::string_view text, std::string_view registry_host) {
  const auto parsed = url::parse(text);
  return parsed && parsed->scheme == "https" && parsed->host && !registry_host.empty() &&
         parsed->host->text == registry_host && parsed->username.empty() && parsed->password.empty() && !parsed->port;
}

// Text without one of these marks is no foreign source: a range such as "^1.2.0" returns false.
// "file:../x" returns true, and an https URL returns true unless its host is the registry's.
// Blanks around the value are trimmed first, so they cannot hide a prefix.
bool is_foreign_package_source(std::string_view value, std::string_view registry_host) {
  const auto trimmed = text::trim_unicode(value);
  const bool names_source = trimmed.find("://") != std::string_view::npos || trimmed.starts_with("git+") ||
                            trimmed.starts_with("file:") || trimmed.starts_with("link:") ||
                            trimmed.starts_with("github:") || trimmed.starts_with("workspace:");
  return names_source && !is_npm_registry_url(trimmed, registry_host);
}

std::expected<void, std::string> check_override_values(const std::string& label, const nlohmann::json& value,
                                                       std::string_view registry_host) {
  return walk_strings("package.json", label, value, false, registry_host);
}

// Called with an empty label for the whole lock, hence the true flag: top-level members are then
// reported by their bare key.
std::expected<void, std::string> check_lock_strings(const std::string& label, const nlohmann::json& value,
                                                    std::string_view registry_host) {
  return walk_strings("pnpm-lock.yaml", label, value, true, registry_host);
}

// package.json and the workspace file may be absent, but the lock may not.
std::expected<void, std::string> check_package_files(const WebAppFiles& files, std::string_view registry_host) {
  if (const auto manifest = files.find("package.json"); manifest != files.end()) {
    if (auto checked = check_manifest(manifest->second, registry_host); !checked) return checked;
  }
  const auto lock_file = files.find("pnpm-lock.yaml");
  if (lock_file == files.end()) return std::unexpected(std::string("pnpm-lock.yaml is missing"));
  if (!text::is_valid_utf8(lock_file->second)) return std::unexpected(std::string("pnpm-lock.yaml is not UTF-8"));
  const auto lock = json::read_yaml_document(lock_file->second);
  if (!lock) return std::unexpected(std::string("pnpm-lock.yaml is not valid YAML"));
  if (!lock->is_object()) return std::unexpected(std::string("pnpm-lock.yaml is not a mapping"));
  // The two structural checks run before the general walk, so a bad tarball is reported under its
  // package key and not under the long dotted path the walk would build.
  if (auto checked = check_lock_packages(*lock, registry_host); !checked) return checked;
  if (auto checked = check_lock_patches(*lock); !checked) return checked;
  if (auto checked = check_lock_strings("", *lock, registry_host); !checked) return checked;
  if (const auto workspace = files.find("pnpm-workspace.yaml"); workspace != files.end()) {
    return check_workspace_file(workspace->second, registry_host);
  }
  return {};
}

std::expected<void, std::string> check_package_files(const WebAppFiles& files) {
  return check_package_files(files, npm_registry_host());
}

// fetch_package_store stages just this selection, so the sandbox sees no other file of the Web
// App.
WebAppFiles select_package_files(const WebAppFiles& files) {
  WebAppFiles out;
  for (const auto& [key, bytes] : files) {
    if (key == "package.json" || key == "pnpm-lock.yaml" || key == "pnpm-workspace.yaml" ||
        key.starts_with("patches/")) {
      out.emplace(key, bytes);
    }
  }
  return out;
}

// With base /app and dir /app/patches, the file /app/patches/x/a.patch is stored as
// "patches/x/a.patch", the prefix select_package_files looks for. Subfolders recurse with the same
// map and counters, so the limits hold for the whole tree. After an error the map may already hold
// some files, and the caller should not use it as a full set.
std::expected<void, std::string> collect_patch_files(const std::filesystem::path& base,
                                                     const std::filesystem::path& dir, WebAppFiles& files,
                                                     std::size_t& file_count, std::uint64_t& byte_count) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // A folder that does not exist is an error here, not an empty set.
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("patches: " + ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("patches: " + ec.message());
    const auto path = it->path();
    // symlink_status does not follow links, so a link is seen as such and refused instead of being
    // read through to its target.
    const auto st = stdfs::symlink_status(path, ec);
    if (ec) return std::unexpected("patches: " + ec.message());
    if (stdfs::is_symlink(st)) return std::unexpected(std::string("patches cannot contain a symlink"));
    if (stdfs::is_directory(st)) {
      if (auto r = collect_patch_files(base, path, files, file_count, byte_count); !r) return r;
      continue;
    }
    // Sockets, pipes and devices are skipped before the open below, which could block on a pipe.
    if (!stdfs::is_regular_file(st)) continue;
    const auto relative = path.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected(std::string("patches path escaped the Web App"));
    }
    std::string key = text::to_utf8_lossy(relative.generic_string());
    std::ranges::replace(key, '\\', '/');
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("patches: " + std::error_code(errno, std::generic_category()).message());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("patches: " + std::error_code(errno, std::generic_category()).message());
    ++file_count;
    byte_count += bytes.size();
    // Both limits are inclusive: the 256th file is still accepted and the 257th refused. The file
    // that crosses a limit is not added to the map.
    if (file_count > kMaxPatchFiles || byte_count > kMaxPatchBytes) {
      return std::unexpected(std::string("patches exceed 256 files or 32 MiB"));
    }
    files.insert_or_assign(std::move(key), std::move(bytes));
  }
  return {};
}

}  // namespace kavro::module_web_app
