#include "enrichment/candidate_text.hpp"

namespace kavro::enrichment {

std::expected<std::string, std::string> candidate_text_field(const json::Value& candidate, std::string_view name) {
  const auto* member = candidate.is_object() ? candidate.find(name) : nullptr;
  if (member == nullptr || !member->is_string()) {
    return std::unexpected("repo enrichment candidate lacks " + std::string(name));
  }
  return member->as_string();
}

}  // namespace kavro::enrichment
