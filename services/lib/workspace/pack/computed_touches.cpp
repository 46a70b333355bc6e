/*
 * Works out what a pack touches by combining the manifest's own list with what its schema objects,
 * declaration files, bots, screens and source text show. Each source appends to the same Touches
 * value without looking for duplicates, and one sort at the end puts every list in order and
 * removes repeats. The first failure ends the computation, so a partial result is never returned.
 * A separate check compares a pack's tool names with those already in the module.
 */
#include "pack/computed_touches.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_bots.hpp"
#include "pack/pack_folder.hpp"
#include "pack/source_scan.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

void sort_unique_touches(std::vector<std::string>& list) {
  // The sort has to come first, because std::unique removes only neighbouring repeats: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// A field email with scope contacts becomes "contacts.email". Without a scope the leading dot
// stays, as in ".email".
std::string scoped_name(const SchemaObject& object) { return object.scope.value_or("") + "." + object.name; }

// Kinds that live inside a scope are recorded with it, so equal names in two tables stay apart
// when duplicates are removed; the others go in by bare name. A kind not listed here adds nothing.
void add_schema_object(Touches& touches, const SchemaObject& object) {
  const auto& k = object.kind;
  if (k == "table")
    touches.tables.push_back(object.name);
  else if (k == "field")
    touches.fields.push_back(scoped_name(object));
  else if (k == "event")
    touches.events.push_back(scoped_name(object));
  else if (k == "index")
    touches.indexes.push_back(scoped_name(object));
  else if (k == "function")
    touches.functions.push_back(object.name);
  else if (k == "param")
    touches.params.push_back(object.name);
  else if (k == "analyzer")
    touches.analyzers.push_back(object.name);
  else if (k == "sequence")
    touches.sequences.push_back(object.name);
  else if (k == "bucket")
    touches.buckets.push_back(object.name);
  else if (k == "api")
    touches.apis.push_back(object.name);
}

// The declaration files directly in a folder (links followed to it).
std::expected<std::vector<std::pair<std::string, stdfs::path>>, std::string> declaration_files(
    const stdfs::path& folder) {
  std::vector<std::pair<std::string, stdfs::path>> out;
  std::error_code ec;
  // A folder that is not there is an empty list rather than an error, since a pack need not have
  // every kind of declaration.
  if (!stdfs::is_directory(folder, ec)) return out;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(detail::io_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (detail::is_markdown_declaration(name)) out.emplace_back(std::string(detail::file_stem(name)), it->path());
  }
  if (ec) return std::unexpected(detail::io_text(ec));
  return out;
}

// Screen files below the screens folder, directories followed through links
// (each real directory once, so a link cycle ends). A linked directory that
// lies outside the pack is not walked: the pack would list the host's files.
std::optional<std::string> walk_screens(const stdfs::path& pack_folder, const stdfs::path& dir,
                                        std::set<stdfs::path>& visited, std::vector<std::string>& pages) {
  std::error_code ec;
  const auto real = stdfs::canonical(dir, ec);
  if (ec) return detail::io_text(ec);
  const auto real_pack = stdfs::canonical(pack_folder, ec);
  if (ec) return detail::io_text(ec);
  // Both paths are canonical by now, so the comparison sees where a link really leads. The pack
  // folder itself gives ".", which passes, while a directory beside the pack gives a path starting
  // with ".." and is left out without an error.
  const auto inside = real.lexically_relative(real_pack);
  if (inside.empty() || detail::path_text(inside).starts_with("..")) return std::nullopt;
  // A directory reachable under two names is listed only under the one met first.
  if (!visited.insert(real).second) return std::nullopt;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return detail::io_text(ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (stdfs::is_directory(it->path(), ec)) {
      if (auto failed = walk_screens(pack_folder, it->path(), visited, pages)) return failed;
      continue;
    }
    // Pages are named by the path as walked, not by the link's target, so a file reached through a
    // linked directory appears under the link's name.
    const auto relative = it->path().lexically_relative(pack_folder);
    const auto text = detail::path_text(relative);
    if (relative.empty() || text.starts_with("..")) continue;
    pages.push_back(text);
  }
  if (ec) return detail::io_text(ec);
  return std::nullopt;
}

// A bot named helper with connections mail and chat gives "{file} named helper connections mail,
// chat"; without connections the entry ends after the name.
std::string bot_touch(const PackBot& bot) {
  auto entry = fmt::format("{} named {}", bot.file, bot.name);
  if (!bot.connections.empty()) {
    entry += " connections ";
    for (std::size_t i = 0; i < bot.connections.size(); ++i) {
      if (i > 0) entry += ", ";
      entry += bot.connections[i].name;
    }
  }
  return entry;
}

}  // namespace

// Reads run_as from the leading block between --- lines by plain line matching, not with a YAML
// parser. The first line that starts with run_as: decides; a missing block, an unclosed one, a
// missing key and an empty value all give "none".
std::string heartbeat_run_as(std::string_view text) {
  std::size_t start = 0;
  if (text.starts_with("---\n"))
    start = 4;
  else if (text.starts_with("---\r\n"))
    start = 5;
  else
    return "none";
  // The search starts one character early, on the newline that ends the opening line, so that an
  // empty block is recognised. For "---\n---" start is 4 and the closing mark is found at 3; the
  // end < start case below then yields an empty block instead of a wrapped-around length.
  const auto end = text.find("\n---", start - 1);
  if (end == std::string_view::npos) return "none";
  auto block = text.substr(start, end < start ? 0 : end - start);
  while (!block.empty()) {
    const auto lf = block.find('\n');
    const auto line = text::trim_unicode(block.substr(0, lf));
    if (line.starts_with("run_as:")) {
      auto value = text::trim_unicode(line.substr(7));
      // The size test keeps a lone quote from counting as both opening and closing mark. A value
      // "ops" in matching quotes becomes ops, and the second trim turns quoted blanks into an
      // empty value, hence "none".
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = text::trim_unicode(value.substr(1, value.size() - 2));
      }
      return value.empty() ? "none" : std::string(value);
    }
    if (lf == std::string_view::npos) break;
    block.remove_prefix(lf + 1);
  }
  return "none";
}

std::optional<std::string> collect_tool_names(const stdfs::path& folder, std::set<std::string>& names) {
  auto files = declaration_files(folder);
  if (!files) return std::move(files.error());
  for (auto& [stem, path] : *files) names.insert(std::move(stem));
  return std::nullopt;
}

std::expected<Touches, std::string> compute_pack_touches(const stdfs::path& module_root, const stdfs::path& pack_folder,
                                                         const Manifest& manifest,
                                                         const std::vector<SchemaObject>& objects,
                                                         const std::vector<PackSchemaFile>& schema_files) {
  // The manifest's own entries are the starting point, so something declared there stays in the
  // result even when nothing below finds it.
  auto touches = clone_touches(manifest.touches);
  for (const auto& object : objects) add_schema_object(touches, object);

  auto tools = declaration_files(pack_folder / "tools");
  if (!tools) return std::unexpected(std::move(tools.error()));
  for (auto& [stem, path] : *tools) touches.tools.push_back(std::move(stem));

  auto heartbeats = declaration_files(pack_folder / "heartbeats");
  if (!heartbeats) return std::unexpected(std::move(heartbeats.error()));
  for (const auto& [stem, path] : *heartbeats) {
    auto text = detail::read_whole_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // The entry carries the identity as well as the name, for example "daily as none", so changing
    // only run_as changes the touches.
    touches.heartbeats.push_back(stem + " as " + heartbeat_run_as(*text));
  }

  auto own_bots = parse_pack_bot_file(pack_folder, manifest.name);
  if (!own_bots) return std::unexpected(std::move(own_bots.error()));
  auto other_bots = load_pack_bot_files(module_root, std::string_view(manifest.name));
  if (!other_bots) return std::unexpected(std::move(other_bots.error()));
  // Names are checked across this pack's bots and the loaded ones together, because a clash
  // between them would not show in either list alone. Only this pack's bots are reported as
  // touches.
  auto all_bots = *own_bots;
  all_bots.insert(all_bots.end(), other_bots->begin(), other_bots->end());
  if (auto clash = check_pack_bot_names_unique(all_bots); !clash) return std::unexpected(std::move(clash.error()));
  for (const auto& bot : *own_bots) touches.bots.push_back(bot_touch(bot));

  std::optional<stdfs::path> screens;
  if (manifest.web) {
    if (manifest.web->screens) {
      const auto dir = pack_folder / *manifest.web->screens;
      std::error_code ec;
      if (stdfs::is_directory(dir, ec)) {
        // Set only when the folder exists, which is also what decides whether its sources are
        // scanned further down.
        screens = dir;
        std::set<stdfs::path> visited;
        if (auto failed = walk_screens(pack_folder, dir, visited, touches.pages))
          return std::unexpected(std::move(*failed));
      }
    }
    for (const auto& package : manifest.web->packages) touches.npm.push_back(package);
  }

  for (const auto& file : schema_files) extract_url_hosts(file.text, touches.hosts);
  // API paths found in these four folders are collected here and dropped; only their hosts count.
  // The screens scan below writes its paths to touches.apis instead.
  std::vector<std::string> ignored_apis;
  for (const auto folder : {"tools", "techniques", "heartbeats", "bots"}) {
    if (auto failed = scan_pack_sources(pack_folder / folder, touches.hosts, ignored_apis, false)) {
      return std::unexpected(std::move(*failed));
    }
  }
  if (screens) {
    if (auto failed = scan_pack_sources(*screens, touches.hosts, touches.apis, true)) {
      return std::unexpected(std::move(*failed));
    }
  }

  // Must stay after the last append, and a new list in Touches has to be added here too, or it
  // keeps its repeats and the order in which entries were found.
  for (auto* list :
       {&touches.tables, &touches.fields, &touches.functions, &touches.tools, &touches.heartbeats, &touches.bots,
        &touches.hosts, &touches.secrets, &touches.pages, &touches.npm, &touches.apis, &touches.events,
        &touches.indexes, &touches.params, &touches.analyzers, &touches.sequences, &touches.buckets}) {
    sort_unique_touches(*list);
  }
  return touches;
}

std::expected<void, std::string> check_pack_tools_free(const stdfs::path& module_root, std::string_view pack_name,
                                                       const std::vector<std::string>& tools) {
  // Holds the names from system/tools and from every other pack folder, whichever of them supplied
  // a name. Repeats within the tools argument itself are not looked for.
  std::set<std::string> taken;
  if (auto failed = collect_tool_names(module_root / "system/tools", taken)) return std::unexpected(std::move(*failed));
  auto folders = list_pack_folders(module_root.string());
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const auto& relative : *folders) {
    const stdfs::path folder = module_root / relative;
    // The pack's own folder is left out, otherwise a pack already present in the module would
    // clash with its own tools.
    if (folder.filename() == pack_name) continue;
    if (auto failed = collect_tool_names(folder / "tools", taken)) return std::unexpected(std::move(*failed));
  }
  for (const auto& tool : tools) {
    if (taken.contains(tool)) return std::unexpected(fmt::format("pack tool {} already exists in this module", tool));
  }
  return {};
}

}  // namespace kavro::pack
