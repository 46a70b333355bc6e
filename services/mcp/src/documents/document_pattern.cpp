#include "documents/document_pattern.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

namespace kavro::documents {
namespace {

// The White_Space property, and the word characters, as class contents.
constexpr std::string_view kWhiteSpace =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

// The program budget. The engine gives two thirds of its memory bound to the
// forward program and the rest to the reverse one; each automaton's cache
// comes out of what its program leaves.
constexpr std::int64_t kProgramBytes = 1048576;
constexpr std::int64_t kMaxMem = kProgramBytes * 3 / 2;

constexpr std::string_view kExample = R"({"path":"docs/Guide.md","pattern":"TODO"})";

std::string invalid(std::string_view fault) { return fmt::format("invalid_pattern: {}. Example: {}", fault, kExample); }

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxMem);
  options.set_never_capture(true);
  return options;
}

// Walks a pattern token by token: escapes (with \Q…\E runs), bracketed
// classes (a "]" first in a class is a literal) and the rest.
template <class OnEscape, class OnChar>
void walk_pattern(std::string_view p, OnEscape on_escape, OnChar on_char) {
  bool in_class = false;
  std::size_t class_start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 'Q') {
        const auto end = p.find("\\E", i + 2);
        const auto stop = end == std::string_view::npos ? p.size() : end + 2;
        on_char(p.substr(i, stop - i), in_class, 0);
        i = stop - 1;
        continue;
      }
      on_escape(p[i + 1], in_class);
      ++i;
      continue;
    }
    int change = 0;
    if (!in_class) {
      if (c == '[') {
        in_class = true;
        class_start = i + 1;
        if (class_start < p.size() && p[class_start] == '^') ++class_start;
        change = 1;
      } else if (c == '(') {
        change = 1;
      } else if (c == ')') {
        change = -1;
      }
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A POSIX class inside a bracket: copied whole.
      const auto end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        on_char(p.substr(i, end + 2 - i), in_class, 0);
        i = end + 1;
        continue;
      }
    } else if (c == ']' && i != class_start) {
      in_class = false;
      change = -1;
    }
    on_char(p.substr(i, 1), in_class, change);
  }
}

}  // namespace

struct DocumentPattern::Compiled {
  explicit Compiled(const std::string& pattern) : re(pattern, pattern_options()) {}
  RE2 re;
};

DocumentPattern::DocumentPattern(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
DocumentPattern::DocumentPattern(DocumentPattern&&) noexcept = default;
DocumentPattern& DocumentPattern::operator=(DocumentPattern&&) noexcept = default;
DocumentPattern::~DocumentPattern() = default;

bool DocumentPattern::matches(std::string_view line) const {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), compiled_->re);
}

std::string unicode_perl_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  auto on_escape = [&](char e, bool in_class) {
    switch (e) {
      case 's': out += in_class ? std::string(kWhiteSpace) : fmt::format("[{}]", kWhiteSpace); return;
      case 'w': out += in_class ? std::string(kWord) : fmt::format("[{}]", kWord); return;
      case 'd': out += "\\p{Nd}"; return;
      case 'D': out += "\\P{Nd}"; return;
      case 'S':
        if (!in_class) {
          out += fmt::format("[^{}]", kWhiteSpace);
          return;
        }
        break;
      case 'W':
        if (!in_class) {
          out += fmt::format("[^{}]", kWord);
          return;
        }
        break;
      default: break;
    }
    out += '\\';
    out += e;
  };
  walk_pattern(pattern, on_escape, [&](std::string_view text, bool, int) { out += text; });
  return out;
}

std::size_t pattern_nesting_depth(std::string_view pattern) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  walk_pattern(
      pattern, [](char, bool) {},
      [&](std::string_view, bool, int change) {
        if (change > 0) deepest = std::max(deepest, ++depth);
        if (change < 0 && depth > 0) --depth;
      });
  return deepest;
}

std::expected<DocumentPattern, std::string> compile_document_pattern(std::string_view pattern) {
  if (pattern_nesting_depth(pattern) > kPatternNestLimit) {
    return std::unexpected(invalid(fmt::format("pattern nests deeper than {} groups and classes", kPatternNestLimit)));
  }
  auto compiled = std::make_unique<DocumentPattern::Compiled>(unicode_perl_classes(pattern));
  if (!compiled->re.ok()) {
    // Name the fault in the caller's own spelling where the original shows it.
    const RE2 original(re2::StringPiece(pattern.data(), pattern.size()), pattern_options());
    return std::unexpected(invalid(original.ok() ? compiled->re.error() : original.error()));
  }
  return DocumentPattern(std::move(compiled));
}

}  // namespace kavro::documents
