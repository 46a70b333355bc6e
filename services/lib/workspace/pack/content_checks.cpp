/*
 * Decides whether a pack folder may be bound to a prefix, stopping at the first refusal and
 * handing its text back unchanged. Control runs from check_pack_at_prefix, which tests the prefix
 * and parses the manifest, into check_pack_contents, which runs the checks in a fixed order
 * because later ones use what earlier ones produced. No state outlives a call: results travel in
 * the expected values and end up moved into a CheckedPack. The tree walks, by contrast, signal
 * refusal with a filled optional, which the wrappers here turn into an error.
 */
#include "pack/content_checks.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pack/api_audiences.hpp"
#include "pack/archive_limits.hpp"
#include "pack/computed_touches.hpp"
#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/installed_packs.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/npm_package_spec.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

using ContentCheck = std::expected<void, std::string>;

ContentCheck content_refusal(std::string text) { return std::unexpected(std::move(text)); }

// Counts sizes from the file system instead of reading each file: the
// walk's rules are the same, and a file far over the byte limit is refused
// without being held in memory.
ContentCheck check_archive_limits(const stdfs::path& pack_folder) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  auto refused =
      detail::walk_tree(pack_folder, pack_folder,
                        [&](const stdfs::path& full, const std::string& relative) -> std::optional<std::string> {
                          if (detail::has_escaping_segment(relative)) return std::string(detail::kPackEscapedText);
                          std::error_code ec;
                          const auto size = stdfs::file_size(full, ec);
                          if (ec) return detail::io_text(ec);
                          // The totals include the current file before they are compared, so a
                          // pack exactly at a limit passes and the walk stops at the file that
                          // crosses it. With a limit of 10 files the tenth is accepted and the
                          // eleventh refused.
                          files += 1;
                          bytes += size;
                          const auto limits = effective_archive_limits();
                          if (files > limits.archive_files || bytes > limits.archive_bytes) {
                            return pack_archive_limit_message(limits);
                          }
                          return std::nullopt;
                        });
  if (refused) return content_refusal(std::move(*refused));
  return {};
}

// Expects the slug with any bound prefix already removed. "sales-2" passes; "2sales" fails on its
// first character, "Sales" on its capital, and "bots" because it is in kCorePageIds.
bool is_view_slug(std::string_view slug) {
  if (slug.empty() || slug[0] < 'a' || slug[0] > 'z' || slug.find("__") != std::string_view::npos) return false;
  if (!std::all_of(slug.begin(), slug.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
    return false;
  }
  return std::find(std::begin(kCorePageIds), std::end(kCorePageIds), slug) == std::end(kCorePageIds);
}

ContentCheck check_screens_path(const stdfs::path& pack_folder, std::string_view screens) {
  // Joining an absolute path with operator/ would drop pack_folder altogether, so a leading
  // separator of either kind is refused before the join.
  if (screens.empty() || screens.front() == '/' || screens.front() == '\\') {
    return content_refusal(std::string(detail::kPackEscapedText));
  }
  std::string slashed(screens);
  // The segment test and the join below both need forward slashes: "ui\main" is looked up as
  // ui/main/index.tsx.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (detail::has_escaping_segment(slashed)) return content_refusal(std::string(detail::kPackEscapedText));
  // With the error code overload a failed lookup does not throw; it returns false and gets the
  // same refusal as a missing index.tsx.
  std::error_code ec;
  if (!stdfs::is_regular_file(pack_folder / slashed / "index.tsx", ec)) {
    return content_refusal("a pack screen directory needs index.tsx");
  }
  return {};
}

// Dereferences manifest.web at once, so the caller must have checked that it is set. The rules
// that need only the manifest and the pack folder are settled before the module's installed packs
// are listed.
ContentCheck check_web_section(const stdfs::path& module_root, const stdfs::path& pack_folder,
                               std::string_view bound_prefix, const Manifest& manifest) {
  const auto& web = *manifest.web;
  if (web.frontend) return content_refusal(separate_screen_repository_notice({manifest.id}));
  // Screens without views are accepted; views without screens are not.
  if (!web.views.empty() && !web.screens) return content_refusal("pack web.views need web.screens");
  if (web.screens) {
    if (auto ok = check_screens_path(pack_folder, *web.screens); !ok) return ok;
  }
  for (const auto& package : web.packages) {
    if (!is_valid_npm_package_spec(package, true)) {
      return content_refusal("a pack web package is an npm name with an optional range");
    }
  }
  // Holds the ids as the manifest writes them, prefix included. It catches repeats within this
  // pack first and is then compared with the views of the installed packs.
  std::set<std::string, std::less<>> view_ids;
  const auto own_prefix = std::string(bound_prefix) + "__";
  for (const auto& view : web.views) {
    std::string_view slug = view.id;
    // An id may be written with or without the bound prefix. Bound to "crm", "crm__board" is
    // judged as "board", "crm__bots" is refused as the core page "bots", and "crm__" leaves an
    // empty slug, which is refused too.
    if (slug.starts_with(own_prefix)) slug.remove_prefix(own_prefix.size());
    if (!is_view_slug(slug))
      return content_refusal("a pack view slug is a lowercase word and cannot be a core page id");
    // The trimmed label is used only for the emptiness test; the length is taken from the label as
    // written, so surrounding blanks count toward the 80.
    if (text::trim_unicode(view.label).empty() || view.label.size() > 80) {
      return content_refusal("a pack view needs a short label");
    }
    if (!view_ids.insert(view.id).second)
      return content_refusal(fmt::format("pack view {} is declared twice", view.id));
    if (view.audience) {
      // A public view may leave the audience out or say "member"; anything else contradicts it.
      if (view.is_public && *view.audience != "member") return content_refusal("a public pack view is a member view");
      // Parsed only to learn whether the value is valid; the parsed audience is dropped.
      if (auto audience = parse_pack_audience(*view.audience); !audience)
        return content_refusal(std::move(audience.error()));
    }
  }
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return content_refusal(std::move(installed.error()));
  for (const auto& record : *installed) {
    // A record with this pack's own id is skipped, otherwise checking a pack that is already
    // installed would clash with its own views.
    if (record.id == manifest.id || !record.web) continue;
    for (const auto& view : record.web->views) {
      if (view_ids.contains(view.id)) return content_refusal(fmt::format("pack view {} is already installed", view.id));
    }
  }
  return {};
}

}  // namespace

// Reads each file whole and passes the visitor a view into a buffer that lives only for that call,
// so a visitor that keeps content must copy it. The first error, from the walk, the read or the
// visitor, ends the walk.
std::expected<void, std::string> walk_pack_files(const stdfs::path& root, const stdfs::path& folder,
                                                 const PackFileVisitor& visit) {
  auto refused = detail::walk_tree(
      root, folder, [&](const stdfs::path& full, const std::string& relative) -> std::optional<std::string> {
        if (detail::has_escaping_segment(relative)) return std::string(detail::kPackEscapedText);
        auto content = detail::read_whole_file(full);
        if (!content) return std::move(content.error());
        if (auto ok = visit(*content, relative); !ok) return std::move(ok.error());
        return std::nullopt;
      });
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

// Scans each file line by line and gives paths relative to the pack folder. A read failure fails
// the whole listing instead of returning a partial one.
std::expected<std::vector<std::string>, std::string> list_conflicted_pack_files(const stdfs::path& pack_folder) {
  std::vector<std::string> out;
  auto walked = walk_pack_files(
      pack_folder, pack_folder, [&](std::string_view content, const std::string& relative) -> ContentCheck {
        const auto text = text::to_utf8_lossy(std::string(content));
        std::size_t start = 0;
        while (start < text.size()) {
          const auto lf = text.find('\n', start);
          std::string_view line(text.data() + start, (lf == std::string::npos ? text.size() : lf) - start);
          if (line.ends_with('\r') && lf != std::string::npos) line.remove_suffix(1);
          // The space after the seven signs is part of the match, so a bare "<<<<<<<" or a
          // "=======" line does not count.
          if (line.size() > 7 && (line.starts_with("<<<<<<< ") || line.starts_with(">>>>>>> "))) {
            out.push_back(relative);
            // One marker is enough; leaving the loop here keeps a file from being listed once per
            // marker.
            break;
          }
          if (lf == std::string::npos) break;
          start = lf + 1;
        }
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string separate_screen_repository_notice(std::vector<std::string> names) {
  if (names.size() == 1) {
    return fmt::format(
        "pack {} declares a separate screen repository. Repackage its screens into the pack. Saved files, history, and "
        "the previous web app stay.",
        names.front());
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes "a,
  // b".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return fmt::format(
      "packs {} declare a separate screen repository. Repackage their screens into each pack. Saved files, history, "
      "and the previous web app stay.",
      text::join(names, ", "));
}

std::expected<CheckedPack, std::string> check_pack_contents(const stdfs::path& module_root,
                                                            const stdfs::path& pack_folder,
                                                            std::string_view bound_prefix, Manifest manifest) {
  // Runs first so that an oversized pack is refused before the later steps work on its files.
  if (auto ok = check_archive_limits(pack_folder); !ok) return std::unexpected(std::move(ok.error()));
  if (manifest.web) {
    if (auto ok = check_web_section(module_root, pack_folder, bound_prefix, manifest); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The schema check takes the module's kernel objects as input, so they are collected before it.
  auto kernel = collect_kernel_objects(module_root);
  if (!kernel) return std::unexpected(std::move(kernel.error()));
  auto schema = check_pack_schema(pack_folder, bound_prefix, *kernel);
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (auto ok = check_pack_apis(pack_folder, bound_prefix, manifest.prefix, schema->objects); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_pack_tool_audiences(pack_folder); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = scan_pack_schema_secrets(pack_folder, schema->files); !ok)
    return std::unexpected(std::move(ok.error()));
  // Needs the objects and files from the schema check, and in turn supplies the tool list for the
  // clash check below.
  auto touches = compute_pack_touches(module_root, pack_folder, manifest, schema->objects, schema->files);
  if (!touches) return std::unexpected(std::move(touches.error()));
  if (auto ok = check_pack_tools_free(module_root, manifest.name, touches->tools); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_host_table_fields(bound_prefix, schema->files); !ok)
    return std::unexpected(std::move(ok.error()));
  // The moves wait until here because the checks above still read the manifest, schema and
  // touches. The prefix is copied into a string since bound_prefix is only a view of the caller's
  // text.
  return CheckedPack{std::move(manifest), std::string(bound_prefix), std::move(schema->objects), std::move(*touches),
                     std::move(schema->files)};
}

std::expected<CheckedPack, std::string> check_pack_at_prefix(const stdfs::path& module_root,
                                                             const stdfs::path& pack_folder,
                                                             std::string_view bound_prefix) {
  // Tested before the manifest is read, so a bad prefix is reported even when pack.json is broken
  // too. check_pack_contents does not repeat this test in its own body, so a caller going there
  // directly must bring a checked prefix.
  if (!is_lowercase_word(bound_prefix)) {
    return std::unexpected(std::string("a bound prefix is a lowercase word starting with a letter"));
  }
  auto manifest = parse_pack_manifest(pack_folder);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return check_pack_contents(module_root, pack_folder, bound_prefix, std::move(*manifest));
}

}  // namespace kavro::pack
