#include "json/yaml_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "text/utf8.hpp"

namespace kavro::json {
namespace {

constexpr std::size_t kMaxYamlDepth = 128;

}  // namespace

// An upper bound of the YAML text's nesting, taken before the parser sees it:
// block levels from the indentation stack and the indicators on each line,
// plus every bracket opened so far (quotes ignored, so it never undercounts).
bool yaml_nesting_within_limit(std::string_view text) {
  std::vector<std::size_t> indents;
  std::size_t flow = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // A lone CR ends a line as LF does; CR LF leaves a blank line between.
    auto end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    std::size_t line_flow = flow;
    std::size_t indicators = 0;
    for (std::size_t i = indent; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '[' || c == '{') {
        ++flow;
        line_flow = std::max(line_flow, flow);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      } else if ((c == '-' || c == ':' || c == '?') && (i + 1 == line.size() || line[i + 1] == ' ')) {
        ++indicators;
      }
    }
    if (indent < line.size()) {
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      indents.push_back(indent);
    }
    if (indents.size() + indicators + line_flow > kMaxYamlDepth) return false;
    pos = end + 1;
  }
  return true;
}

// YAML streams hold no C0 control but tab, line feed and carriage return,
// and no DEL; yaml-cpp, given a NUL after a document marker, loops making
// nodes until memory runs out.
bool yaml_characters_allowed(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
  });
}

namespace {

bool yaml_all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool yaml_is_digit(char c) { return c >= '0' && c <= '9'; }
bool yaml_is_octal(char c) { return c >= '0' && c <= '7'; }
bool yaml_is_hex(char c) { return yaml_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<nlohmann::json> yaml_integer_of(std::string_view digits, bool negative, int base) {
  std::uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return nlohmann::json(magnitude);
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return nlohmann::json(-static_cast<std::int64_t>(magnitude));
  if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return nlohmann::json(INT64_MIN);
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && yaml_is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && yaml_is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && yaml_is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The YAML 1.2 core schema's reading of a plain scalar.
nlohmann::json core_scalar(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == "null" || s == "Null" || s == "NULL" || s == "~" || s.empty()) return nullptr;
  std::string_view v(s);
  const bool negative = v.starts_with('-');
  std::string_view unsigned_part = (v.starts_with('-') || v.starts_with('+')) ? v.substr(1) : v;
  if (yaml_all_of(unsigned_part, yaml_is_digit)) {
    if (auto n = yaml_integer_of(unsigned_part, negative, 10)) return *n;
  }
  if (v.starts_with("0o") && yaml_all_of(v.substr(2), yaml_is_octal)) {
    if (auto n = yaml_integer_of(v.substr(2), false, 8)) return *n;
    return s;
  }
  if (v.starts_with("0x") && yaml_all_of(v.substr(2), yaml_is_hex)) {
    if (auto n = yaml_integer_of(v.substr(2), false, 16)) return *n;
    return s;
  }
  if (is_core_float(v)) {
    double d = 0;
    const auto digits = v.starts_with('+') ? v.substr(1) : v;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // JSON has no spelling for an overflowing float, nor for .inf and .nan.
    if (ec != std::errc() || p != digits.data() + digits.size()) return nullptr;
    return d;
  }
  const auto unsigned_dot = unsigned_part;
  if (unsigned_dot == ".inf" || unsigned_dot == ".Inf" || unsigned_dot == ".INF" || v == ".nan" || v == ".NaN" ||
      v == ".NAN") {
    return nullptr;
  }
  return s;
}

struct YamlBudget {
  std::size_t nodes_left;
};

// Aliases share nodes, so a small text can name a huge tree: the walk is
// bounded by depth and by a node budget tied to the text's size.
std::optional<nlohmann::json> from_yaml(const YAML::Node& node, std::size_t depth, YamlBudget& budget) {
  if (depth > kMaxYamlDepth || budget.nodes_left == 0) return std::nullopt;
  --budget.nodes_left;
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar:
      if (node.Tag() == "?") return core_scalar(node.Scalar());
      return nlohmann::json(node.Scalar());
    case YAML::NodeType::Sequence: {
      auto out = nlohmann::json::array();
      for (const auto& item : node) {
        auto v = from_yaml(item, depth + 1, budget);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      auto out = nlohmann::json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar() && !entry.first.IsNull()) return std::nullopt;
        auto v = from_yaml(entry.second, depth + 1, budget);
        if (!v) return std::nullopt;
        out[entry.first.IsNull() ? std::string("null") : entry.first.Scalar()] = std::move(*v);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// yaml-cpp takes a "," outside any flow collection (first in the text, or
// after a quoted scalar, an alias or a tag) for the start of one empty
// document after another, without end. A pass over the parser's events,
// which builds nothing, stops at the second document before LoadAll would
// build them all.
class DocumentCounter final : public YAML::EventHandler {
 public:
  struct SecondDocument {};
  void OnDocumentStart(const YAML::Mark&) override {
    if (++documents_ > 1) throw SecondDocument{};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::size_t documents_ = 0;
};

// Throws what the parser throws on text that is not YAML.
bool at_most_one_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  try {
    while (parser.HandleNextDocument(counter)) {
    }
  } catch (const DocumentCounter::SecondDocument&) {
    return false;
  }
  return true;
}

}  // namespace

std::string yaml_line_breaks_as_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out.push_back('\n');
    }
  }
  return out;
}

std::optional<nlohmann::json> read_yaml_document(std::string_view text) {
  if (!text::is_valid_utf8(text) || !yaml_characters_allowed(text) || !yaml_nesting_within_limit(text)) {
    return std::nullopt;
  }
  try {
    const auto lf_text = yaml_line_breaks_as_lf(text);
    if (!at_most_one_document(lf_text)) return std::nullopt;
    const auto documents = YAML::LoadAll(lf_text);
    if (documents.size() != 1) return std::nullopt;
    YamlBudget budget{2 * text.size() + 64};
    return from_yaml(documents.front(), 1, budget);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kavro::json
