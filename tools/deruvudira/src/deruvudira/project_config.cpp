/*
 * Turns the project file's text into a ProjectConfig, one line at a time. load_project_config
 * reads the whole file and hands it to parse_project_config, which tracks the current table,
 * decodes each value with read_basic_string and stores it in the field its key names. Absent keys
 * keep the struct's defaults, so an empty file is valid. The first bad line ends the parse with an
 * error, and no partial config is returned.
 */
#include "deruvudira/project_config.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kavro::deruvudira {
namespace {

// Carriage returns are stripped too, so CRLF files parse like LF ones. An all-blank input gives an
// empty view; otherwise the result points into the caller's text.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A basic string ("...") with the common escapes, then only a comment.
std::expected<std::string, std::string> read_basic_string(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::unexpected("a value must be a double-quoted string");
  std::string out;
  std::size_t i = 1;
  for (; i < v.size() && v[i] != '"'; ++i) {
    char c = v[i];
    if (c == '\\') {
      // A backslash as the last character leaves `i` at v.size(), which the check after the loop
      // reports as an unterminated string.
      if (++i >= v.size()) break;
      switch (v[i]) {
        case '"':
          c = '"';
          break;
        case '\\':
          c = '\\';
          break;
        case 't':
          c = '\t';
          break;
        default:
          return std::unexpected("unsupported escape in string");
      }
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Only raw bytes are tested here: a literal tab is refused, while the escape \t is accepted.
      return std::unexpected("control character in string");
    }
    out.push_back(c);
  }
  if (i >= v.size()) return std::unexpected("unterminated string");
  const auto rest = trim(v.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') return std::unexpected("unexpected text after the value");
  return out;
}

}  // namespace

std::expected<ProjectConfig, std::string> parse_project_config(std::string_view text) {
  ProjectConfig config;
  std::string table;
  bool seen_schema = false, seen_seed = false, seen_setup = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline `nl` is npos, and substr then takes the rest, so an unterminated last line
    // is still read.
    const auto raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](std::string_view why) {
      return std::unexpected(fmt::format("database/deruvudira.toml line {}: {}", line_no, why));
    };
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) return fail("unterminated table header");
      const auto after = trim(line.substr(close + 1));
      if (!after.empty() && after.front() != '#') return fail("unexpected text after the table header");
      table = std::string(trim(line.substr(1, close - 1)));
      if (table != "project") return fail(fmt::format("unsupported table [{}]", table));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected key = value");
    const auto key = trim(line.substr(0, eq));
    // `table` is empty until a header is read, so a key above [project] is refused here.
    if (table != "project") return fail(fmt::format("key `{}` outside [project]", key));
    auto value = read_basic_string(trim(line.substr(eq + 1)));
    if (!value) return fail(value.error());
    bool* seen = nullptr;
    std::string* slot = nullptr;
    if (key == "schema") {
      seen = &seen_schema, slot = &config.schema;
    } else if (key == "seed") {
      seen = &seen_seed, slot = &config.seed;
    } else if (key == "setup") {
      seen = &seen_setup, slot = &config.setup;
    } else {
      return fail(fmt::format("unsupported key `{}`", key));
    }
    // The flags last for the whole file, so a second [project] header does not let a key be set
    // again.
    if (*seen) return fail(fmt::format("duplicate key `{}`", key));
    // Paths stay inside the project: relative, no "..", no empty parts.
    const std::filesystem::path p(*value);
    if (value->empty() || p.is_absolute()) return fail(fmt::format("`{}` must be a relative path", key));
    // A trailing slash makes path iteration end with an empty part, so "database/schema/" is
    // refused just as "../schema" is.
    for (const auto& part : p) {
      if (part == ".." || part.empty()) return fail(fmt::format("`{}` must stay inside the project", key));
    }
    *seen = true;
    *slot = std::move(*value);
  }
  return config;
}

std::expected<ProjectConfig, std::string> load_project_config(const std::filesystem::path& project_dir) {
  std::ifstream in(project_dir / "database/deruvudira.toml", std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read database/deruvudira.toml in the project directory"));
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse_project_config(buf.str());
}

}  // namespace kavro::deruvudira
