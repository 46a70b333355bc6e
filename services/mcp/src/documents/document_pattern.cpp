#include "documents/document_pattern.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "text/pattern_classes.hpp"

namespace kavro::documents {
namespace {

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

std::string unicode_perl_classes(std::string_view pattern) { return text::unicode_perl_classes(pattern); }

std::size_t pattern_nesting_depth(std::string_view pattern) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  text::walk_pattern(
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
