#pragma once
// The error of a watcher step: what went wrong, with the context each step
// added in front of it. Module substrate errors keep their kind, so a caller
// can ask whether anything in the chain was a transaction conflict.

#include <optional>
#include <string>
#include <vector>

#include "module/module_substrate_error.hpp"

namespace kavro::module_repo {

class StepError {
 public:
  [[nodiscard]] static StepError text(std::string message);
  [[nodiscard]] static StepError substrate(module::ModuleSubstrateError error);

  // This error becomes the cause of a new one saying `message`.
  [[nodiscard]] StepError context(std::string message) &&;

  // The outermost text, then each cause after ": ".
  [[nodiscard]] std::string display() const;
  // Whether the error or any cause is a TargetTransactionConflict.
  [[nodiscard]] bool is_transaction_conflict() const;

 private:
  struct Link {
    std::string text;
    std::optional<module::ModuleSubstrateError> substrate;
  };
  std::vector<Link> chain_;  // outermost first
};

}  // namespace kavro::module_repo
