#include "module_repo/step_error.hpp"

namespace kavro::module_repo {

StepError StepError::text(std::string message) {
  StepError e;
  e.chain_.push_back({std::move(message), std::nullopt});
  return e;
}

StepError StepError::substrate(module::ModuleSubstrateError error) {
  StepError e;
  e.chain_.push_back({error.text(), std::move(error)});
  return e;
}

StepError StepError::context(std::string message) && {
  chain_.insert(chain_.begin(), Link{std::move(message), std::nullopt});
  return std::move(*this);
}

std::string StepError::display() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link.text;
  }
  return out;
}

bool StepError::is_transaction_conflict() const {
  for (const auto& link : chain_) {
    if (link.substrate && link.substrate->is<module::substrate::TargetTransactionConflict>()) return true;
  }
  return false;
}

}  // namespace kavro::module_repo
