/*
 * Turns the markdown files of a pack's bots folder into validated records and refuses the whole
 * load at the first file that breaks a rule. The text of a file is split at its frontmatter
 * fences, the YAML is read into plain file structs, and those are checked and trimmed into PackBot
 * and PackConnection. Reading one pack already compares its bots with each other; list_pack_bots
 * repeats that comparison over the joined list, because clashes between packs show up nowhere
 * earlier. Failures travel as std::expected with a text, and yaml-cpp's parse exceptions are
 * converted on the way. The last function goes the other way and writes a connection out as JSON.
 */
#include "pack/pack_bots.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "git_run/token_url.hpp"
#include "json/yaml_reader.hpp"
#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view kSecretShapedNames[] = {"token",         "bearer",        "secret",
                                                   "password",      "credential",    "access_token",
                                                   "authorization", "client_secret", "refresh_token"};

// Compares whole words byte for byte, so a caller that wants case ignored lowers the word first,
// as query_names_secret does.
bool is_secret_shaped(std::string_view word) {
  return std::find(std::begin(kSecretShapedNames), std::end(kSecretShapedNames), word) != std::end(kSecretShapedNames);
}

std::string bot_trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

bool is_lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ---- the frontmatter records, read off yaml-cpp's nodes ----

template <class T>
using BotRead = std::expected<T, std::string>;

std::string yaml_kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "unit value";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    default:
      return "scalar";
  }
}

// An empty YAML value is a null node and not an empty string, so `name:` with nothing after it is
// refused with "invalid type: unit value, expected a string".
BotRead<std::string> yaml_string(const YAML::Node& node) {
  if (!node.IsScalar()) return std::unexpected(fmt::format("invalid type: {}, expected a string", yaml_kind(node)));
  return node.Scalar();
}

BotRead<bool> yaml_bool(const YAML::Node& node) {
  // Only the core schema's plain booleans: a quoted "true" is a string.
  if (node.IsScalar() && node.Tag() != "!") {
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", which is how `true` and `"true"` are
    // told apart once the quotes are gone. The quoted form falls through to the type error below.
    const auto& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a boolean", yaml_kind(node)));
}

// Aliases let a short text name one long list many times over, so the
// entries a frontmatter may yield are counted, whatever their source.
constexpr std::size_t kBotEntryBudget = 10000;

// The caller passes one counter by reference through the whole document, so connections and tool
// names draw on the same 10000. For example, 100 connections with 99 tools each spend 100 + 9900
// and just fit; one entry more is refused.
BotRead<void> spend_entry(std::size_t& budget) {
  if (budget == 0) return std::unexpected(std::string("the frontmatter holds too many entries"));
  --budget;
  return {};
}

BotRead<std::vector<std::string>> yaml_strings(const YAML::Node& node, std::size_t& budget) {
  if (!node.IsSequence()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", yaml_kind(node)));
  std::vector<std::string> out;
  for (const auto& item : node) {
    // The budget is spent before the item is copied, so a long aliased list stops at the limit
    // instead of first growing in memory.
    if (auto spent = spend_entry(budget); !spent) return std::unexpected(std::move(spent.error()));
    auto s = yaml_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Moves a read value into its field or passes the error on. Out may differ from T, which lets the
// same helper fill a plain string and an optional one.
template <class T, class Out>
BotRead<void> assign_to(BotRead<T> value, Out& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

using PairVisitor = std::function<BotRead<void>(const std::string&, const YAML::Node&)>;

// Visits a mapping's pairs in order, refusing an unknown or repeated key
// (yaml-cpp keeps both copies of a repeated key without a word), then the
// first required field missing. An empty value reads as a mapping without keys.
BotRead<void> walk_mapping(const YAML::Node& node, std::initializer_list<std::string_view> fields,
                           std::initializer_list<std::string_view> required, std::string_view expected,
                           const PairVisitor& visit) {
  // The transparent comparator lets the required names, which are string_views, be looked up
  // without building a string for each.
  std::set<std::string, std::less<>> seen;
  if (!node.IsNull()) {
    if (!node.IsMap()) return std::unexpected(fmt::format("invalid type: {}, expected {}", yaml_kind(node), expected));
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar())
        return std::unexpected(fmt::format("invalid type: {}, expected a field name", yaml_kind(it->first)));
      const auto key = it->first.Scalar();
      // The key is judged before its value is visited, so a visitor is called just for names in
      // `fields` and can treat its last branch as the one name left over.
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
        std::string names;
        for (const auto f : fields) names += (names.empty() ? "`" : ", `") + std::string(f) + "`";
        // unknown_field_of picks the key out of this wording again, so the words and the
        // backquotes must change in both places together.
        return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, names));
      }
      if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
      if (auto done = visit(key, it->second); !done) return done;
    }
  }
  // Runs for a null node too, where nothing was seen: the first name in `required` is then the one
  // reported, so the list's order decides the message.
  for (const auto field : required) {
    if (!seen.contains(field)) return std::unexpected(fmt::format("missing field `{}`", field));
  }
  return {};
}

// Reads one connection's mapping without judging the values; validate_connection does that later.
// The default of a field stays in place when its key is absent.
BotRead<ConnectionFile> visit_connection_file(const YAML::Node& node, std::size_t& budget) {
  ConnectionFile out;
  auto read = walk_mapping(node, {"name", "url", "auth", "allow_private", "use_rule", "tools"}, {"name", "url"},
                           "struct ConnectionFile", [&](const std::string& key, const YAML::Node& v) -> BotRead<void> {
                             // The two required fields are read before the null test below, so an
                             // empty value for them is a type error and does not pass as absent.
                             if (key == "name") return assign_to(yaml_string(v), out.name);
                             if (key == "url") return assign_to(yaml_string(v), out.url);
                             // Optional fields: an empty value is an absent one.
                             if (v.IsNull()) return {};
                             if (key == "allow_private") return assign_to(yaml_bool(v), out.allow_private);
                             if (key == "auth") return assign_to(yaml_string(v), out.auth);
                             if (key == "use_rule") return assign_to(yaml_string(v), out.use_rule);
                             // What remains here is `tools`, since walk_mapping let no other key
                             // through. A field added to the list above needs its own branch
                             // before this line, or its value would be read as the tools.
                             return assign_to(yaml_strings(v, budget), out.tools);
                           });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Expects a url that starts with one of the two schemes; 8 and 7 are their lengths. The caller has
// tested that by the time it asks.
std::string_view after_connection_scheme(std::string_view url) {
  if (url.starts_with("https://")) return url.substr(8);
  return url.substr(7);
}

bool query_names_secret(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return false;
  auto rest = url.substr(question + 1);
  while (true) {
    const auto cut = rest.find_first_of("&#");
    const auto piece = rest.substr(0, cut);
    const auto key = piece.substr(0, piece.find('='));
    if (is_secret_shaped(text::ascii_lower(key))) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

// Builds the trimmed record field by field and stops at the first broken rule. The auth value is
// tested but not kept, as PackConnection has no place for it; pack_bot_to_json writes "oauth" for
// each connection.
BotRead<PackConnection> validate_connection(const ConnectionFile& file) {
  PackConnection out;
  out.name = bot_trimmed(file.name);
  // The empty test has to come first, because the tests after it read the first character.
  if (out.name.empty() || out.name.size() > 32 || out.name[0] < 'a' || out.name[0] > 'z' ||
      !std::all_of(out.name.begin(), out.name.end(), is_lower_digit)) {
    return std::unexpected(
        std::string("a pack connection name is a letter then letters or numbers, at most 32 characters"));
  }
  out.url = bot_trimmed(file.url);
  const auto& url = out.url;
  if (url.empty() || url.size() > 2048 || url.find_first_of("\t\n\r @") != std::string::npos ||
      !(url.starts_with("https://") || url.starts_with("http://")) || query_names_secret(url)) {
    return std::unexpected(std::string("a pack connection url is http or https and carries no userinfo or secret"));
  }
  // The administrator's sign-in for this connection travels to this URL, so
  // plain http is allowed to this machine only.
  if (!git_run::url_may_carry_token(url) || after_connection_scheme(url).empty()) {
    return std::unexpected(std::string("a pack connection url is https unless it reaches this machine"));
  }
  if (file.auth) {
    const auto auth = bot_trimmed(*file.auth);
    // Has its own message ahead of the general one, since it tells the pack's maker what happens
    // instead. An auth that is blank after trimming is accepted like an absent one.
    if (auth == "bearer") {
      return std::unexpected(std::string(
          "a pack connection is oauth; the administrator signs in after install, and a bearer token is not carried"));
    }
    if (!auth.empty() && auth != "oauth") return std::unexpected(std::string("a pack connection auth is oauth"));
  }
  if (file.use_rule) {
    out.use_rule = bot_trimmed(*file.use_rule);
    if (!is_connection_use_rule(*out.use_rule)) {
      return std::unexpected(
          std::string("a pack connection use rule names mcp_use_ and then letters, numbers, or underscores"));
    }
  }
  if (file.tools) {
    std::vector<std::string> tools;
    for (const auto& raw : *file.tools) {
      auto tool = bot_trimmed(raw);
      // Names are compared after trimming, so ` read` and `read` in one list count as a repeat.
      if (tool.empty() || tool.size() > 128 || tool.find_first_of("\n\r") != std::string::npos ||
          std::find(tools.begin(), tools.end(), tool) != tools.end()) {
        return std::unexpected(std::string("a pack connection tool name is one line and is not repeated"));
      }
      tools.push_back(std::move(tool));
    }
    // Set even when the list is empty: an empty list and an absent one stay different, and
    // pack_bot_to_json writes `[]` for the first and no member for the second.
    out.tools = std::move(tools);
  }
  out.allow_private = file.allow_private;
  return out;
}

// The field a reader failure names as unknown, or empty.
std::string unknown_field_of(std::string_view message) {
  constexpr std::string_view kBackquoted = "unknown field `";
  if (const auto at = message.find(kBackquoted); at != std::string_view::npos) {
    const auto start = at + kBackquoted.size();
    const auto end = message.find('`', start);
    return std::string(message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  constexpr std::string_view kQuoted = "unknown field \"";
  if (const auto at = message.find(kQuoted); at != std::string_view::npos) {
    const auto start = at + kQuoted.size();
    const auto end = message.find('"', start);
    return std::string(message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return {};
}

bool is_bot_file_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > 64 || stem[0] < 'a' || stem[0] > 'z') return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) { return is_lower_digit(c) || c == '_' || c == '-'; });
}

// The lines of a text split at line feeds, one carriage return before each
// dropped.
std::vector<std::string_view> bot_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// Takes the half-open range from `from` up to `to`, and an empty or reversed range gives an empty
// string. Lines are joined with a bare line feed, so CRLF text comes out with LF.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

BotRead<PackBot> read_bot(std::string_view text, std::string_view pack_name, std::string_view stem) {
  std::string_view rest;
  // The fence must be the very first bytes; a blank line or a byte order mark before it is
  // refused.
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    return std::unexpected(std::string("a pack bot opens with frontmatter"));
  }
  const auto lines = bot_lines(rest);
  // The line count stands for "no closing fence", as no index can equal it. The first match wins,
  // so a later `---` in the body is plain text.
  std::size_t close = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto t = text::trim_unicode(lines[i]);
    if (t == "---" || t == "...") {
      close = i;
      break;
    }
  }
  if (close == lines.size()) return std::unexpected(std::string("a pack bot frontmatter is unclosed"));
  auto frontmatter = deserialize_bot_file(join_lines(lines, 0, close));
  if (!frontmatter) {
    // The reader's own wording does not reach the caller: it becomes one of three fixed texts,
    // chosen by whether an unknown key was named and whether that key looks like a secret.
    const auto field = unknown_field_of(frontmatter.error());
    if (!field.empty() && is_secret_shaped(field))
      return std::unexpected(fmt::format("a pack bot carries no {}", field));
    if (!field.empty()) return std::unexpected(fmt::format("a pack bot does not use the field {}", field));
    return std::unexpected(std::string("a pack bot frontmatter is not a bot and its connections"));
  }
  PackBot bot;
  bot.pack = std::string(pack_name);
  bot.file = std::string(stem);
  bot.name = bot_trimmed(frontmatter->name);
  // The limits are bytes of the trimmed name. Trimming has removed line breaks at the ends, so the
  // last test catches those inside.
  if (bot.name.size() < 2 || bot.name.size() > 64 || bot.name.starts_with("__archived__") ||
      has_tab_or_line_break(bot.name)) {
    return std::unexpected(std::string("a pack bot name is 2 to 64 characters and is not an archived name"));
  }
  bot.summary = bot_trimmed(frontmatter->summary);
  if (bot.summary.empty() || bot.summary.size() > 400 || has_tab_or_line_break(bot.summary)) {
    return std::unexpected(std::string("a pack bot summary is one line"));
  }
  bot.instructions = bot_trimmed(join_lines(lines, close + 1, lines.size()));
  // A file that ends at its closing fence, or has only blanks after it, is still a valid bot; its
  // summary serves as the instructions.
  if (bot.instructions.empty()) bot.instructions = bot.summary;
  for (const auto& connection : frontmatter->connections) {
    auto valid = validate_connection(connection);
    if (!valid) return std::unexpected(std::move(valid.error()));
    bot.connections.push_back(std::move(*valid));
  }
  return bot;
}

}  // namespace

// Both text tests run before the parse, so yaml-cpp is not handed text that fails them. Syntax
// errors arrive as exceptions and leave as error values, like every other failure here.
std::expected<BotFile, std::string> deserialize_bot_file(std::string_view yaml) {
  if (!json::yaml_characters_allowed(yaml)) {
    return std::unexpected(std::string("the frontmatter holds a control character"));
  }
  if (!json::yaml_nesting_within_limit(yaml)) return std::unexpected(std::string("the frontmatter nests too deeply"));
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  BotFile out;
  std::size_t budget = kBotEntryBudget;
  auto read =
      walk_mapping(root, {"name", "summary", "connections"}, {"name", "summary"}, "struct BotFile",
                   [&](const std::string& key, const YAML::Node& v) -> BotRead<void> {
                     if (key == "name") return assign_to(yaml_string(v), out.name);
                     if (key == "summary") return assign_to(yaml_string(v), out.summary);
                     // Only `connections` reaches this point, and an empty value for it means no
                     // connections.
                     if (v.IsNull()) return {};
                     if (!v.IsSequence()) {
                       return std::unexpected(fmt::format("invalid type: {}, expected a sequence", yaml_kind(v)));
                     }
                     for (const auto& item : v) {
                       // A connection costs one entry itself, and visit_connection_file then
                       // spends one more for each of its tools from the same budget.
                       if (auto spent = spend_entry(budget); !spent) return spent;
                       auto c = visit_connection_file(item, budget);
                       if (!c) return std::unexpected(std::move(c.error()));
                       out.connections.push_back(std::move(*c));
                     }
                     return {};
                   });
  if (!read) return std::unexpected(std::move(read.error()));
  // An empty frontmatter is no mapping at all.
  if (root.IsNull()) return std::unexpected(std::string("missing field `name`"));
  return out;
}

bool is_connection_use_rule(std::string_view text) {
  constexpr std::string_view kPrefix = "mcp_use_";
  // The prefix is 8 bytes, so 9 to 57 leaves 1 to 49 for the rest, and reading its first character
  // below is within bounds.
  if (text.size() < 9 || text.size() > 57 || !text.starts_with(kPrefix)) return false;
  const auto rest = text.substr(kPrefix.size());
  if (rest[0] < 'a' || rest[0] > 'z') return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_lower_digit(c) || c == '_'; });
}

bool has_tab_or_line_break(std::string_view text) { return text.find_first_of("\t\n\r") != std::string_view::npos; }

std::expected<std::vector<PackBot>, std::string> parse_pack_bot_file(const stdfs::path& pack_folder,
                                                                     std::string_view pack_name) {
  const auto bots_dir = pack_folder / "bots";
  std::error_code ec;
  const auto status = stdfs::status(bots_dir, ec);
  // A pack without a bots folder simply has no bots; that is no error.
  if (ec || !stdfs::exists(status)) return std::vector<PackBot>{};
  if (!stdfs::is_directory(status)) return std::unexpected(std::string("bots is a directory of bot definitions"));
  std::vector<std::pair<std::string, stdfs::path>> files;
  stdfs::directory_iterator it(bots_dir, ec);
  if (ec) return std::unexpected(detail::io_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto entry = stdfs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(detail::io_text(ec));
    if (stdfs::is_directory(entry)) continue;
    // symlink_status looks at the entry itself, so a link to a directory lands here and not in the
    // skip above. The test comes before the extension filter: a link with any name in this folder
    // refuses the pack.
    if (stdfs::is_symlink(entry)) return std::unexpected(std::string("a pack bot file cannot be a symlink"));
    const auto name = it->path().filename().string();
    if (detail::file_extension(name) != "md") continue;
    const auto stem = detail::file_stem(name);
    // These files are passed over, unlike a bad stem found later, which is an error. This lets the
    // folder carry a README beside its bots.
    if (!text::is_valid_utf8(stem) || text::ascii_lower(stem) == "readme" || stem.starts_with('.')) continue;
    files.emplace_back(std::string(stem), it->path());
  }
  if (ec) return std::unexpected(detail::io_text(ec));
  // Directory order is unspecified, so without the sort both the result and the file named by the
  // first refusal could change from run to run.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PackBot> out;
  for (const auto& [stem, path] : files) {
    auto text = detail::read_whole_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text::is_valid_utf8(*text)) return std::unexpected(std::string(detail::kNotUtf8Text));
    if (!is_bot_file_stem(stem)) return std::unexpected(std::string("a pack bot file name is a lowercase word"));
    auto bot = read_bot(*text, pack_name, stem);
    if (!bot) return std::unexpected(std::move(bot.error()));
    out.push_back(std::move(*bot));
  }
  // Finds clashes inside this pack alone, as `out` holds nothing else.
  if (auto clash = check_pack_bot_names_unique(out); !clash) return std::unexpected(std::move(clash.error()));
  return out;
}

// Joins the packs' bots without comparing one pack with another. A caller that needs that must run
// check_pack_bot_names_unique on the result, as list_pack_bots does.
std::expected<std::vector<PackBot>, std::string> load_pack_bot_files(const stdfs::path& module_root,
                                                                     std::optional<std::string_view> skip) {
  auto folders = list_pack_folders(module_root.string());
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::vector<std::pair<std::string, stdfs::path>> kept;
  for (const auto& relative : *folders) {
    const auto full = module_root / relative;
    auto name = full.filename().string();
    // Bytes that are not UTF-8 are dropped here, so they cannot get into a record as the pack's
    // name.
    if (!text::is_valid_utf8(name)) name.clear();
    if (!is_lowercase_word(name) || (skip && name == *skip)) continue;
    std::error_code ec;
    // The error code is not looked at: a manifest that cannot be examined counts as none, and the
    // folder is passed over.
    if (!stdfs::is_regular_file(full / "pack.json", ec)) continue;
    kept.emplace_back(std::move(name), full);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PackBot> out;
  for (const auto& [name, folder] : kept) {
    auto bots = parse_pack_bot_file(folder, name);
    if (!bots) return std::unexpected(std::move(bots.error()));
    std::move(bots->begin(), bots->end(), std::back_inserter(out));
  }
  return out;
}

std::expected<std::vector<PackBot>, std::string> list_pack_bots(const stdfs::path& module_root) {
  auto bots = load_pack_bot_files(module_root, std::nullopt);
  if (!bots) return bots;
  if (auto clash = check_pack_bot_names_unique(*bots); !clash) return std::unexpected(std::move(clash.error()));
  return bots;
}

// The first connection seen under a name is the one later ones are measured against. `tools` is
// left out of the comparison, so two bots may share a connection and list different tools for it.
// Bot names are stricter: "Helper" and "HELPER" clash whatever else they hold.
std::expected<void, std::string> check_pack_bot_names_unique(const std::vector<PackBot>& bots) {
  std::set<std::string, std::less<>> names;
  std::vector<const PackConnection*> connections;
  for (const auto& bot : bots) {
    if (!names.insert(text::ascii_lower(bot.name)).second) {
      return std::unexpected(fmt::format("pack bot {} is already defined", bot.name));
    }
    for (const auto& c : bot.connections) {
      const auto earlier = std::find_if(connections.begin(), connections.end(),
                                        [&](const PackConnection* seen) { return seen->name == c.name; });
      if (earlier == connections.end()) {
        // Keeps a pointer into `bots`, which stays valid because the vector is const here and is
        // not changed during the loop.
        connections.push_back(&c);
        continue;
      }
      const auto& e = **earlier;
      if (e.url != c.url || e.allow_private != c.allow_private || e.use_rule != c.use_rule) {
        return std::unexpected(fmt::format("pack connection {} has two definitions", c.name));
      }
    }
  }
  return {};
}

json::Value pack_bot_to_json(const PackConnection& connection, std::string_view bot_name) {
  // Members in byte order of their names, as the module's record reader expects.
  std::vector<json::Member> members;
  members.push_back({"allow_private", json::Value::boolean(connection.allow_private), {}});
  members.push_back({"auth", json::Value::string("oauth"), {}});
  members.push_back({"bot", json::Value::string(std::string(bot_name)), {}});
  members.push_back({"name", json::Value::string(connection.name), {}});
  if (connection.tools) {
    std::vector<json::Value> tools;
    for (const auto& t : *connection.tools) tools.push_back(json::Value::string(t));
    members.push_back({"tools", json::Value::array(std::move(tools)), {}});
  }
  // `url` goes before `use_rule` because `r` sorts before `s`; a new member has to be put in at
  // its own place in that order.
  members.push_back({"url", json::Value::string(connection.url), {}});
  if (connection.use_rule) members.push_back({"use_rule", json::Value::string(*connection.use_rule), {}});
  return json::Value::object(std::move(members));
}

}  // namespace kavro::pack
