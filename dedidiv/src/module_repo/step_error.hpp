#pragma once
// The error of a watcher step: what went wrong, with the context each step
// added in front of it, and its kind. Module substrate errors keep their
// kind, so a caller can ask whether anything in the chain was a transaction
// conflict or the database's failure to answer.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/module_substrate_error.hpp"

namespace kavro::module_repo {

// What a failed step means for its pass, which decides how the pass is
// retried and how it is logged.
enum class StepKind {
  // Anything else: the watcher or the module is at fault (a broken tree, a
  // damaged store, a write the projection refused as inconsistent).
  kFault,
  // The files or the projection changed while the pass ran: a person's or
  // another writer's change won, and the next pass brings it.
  kRaced,
  // A cause that passes by itself: the database away or too slow to
  // answer, its disk or the watcher store's disk full.
  kPasses,
};

class StepError {
 public:
  [[nodiscard]] static StepError text(std::string message, StepKind kind = StepKind::kFault);
  [[nodiscard]] static StepError substrate(module::ModuleSubstrateError error);

  // This error becomes the cause of a new one saying `message`.
  [[nodiscard]] StepError context(std::string message) &&;

  // The outermost text, then each cause after ": ".
  [[nodiscard]] std::string display() const;
  // Whether the error or any cause is a TargetTransactionConflict.
  [[nodiscard]] bool is_transaction_conflict() const;
  // Raced when a link says so or was a transaction conflict; else passes
  // when a link says so, is the database's transport failing or holds the
  // database front's refusal for want of space; else a fault.
  [[nodiscard]] StepKind kind() const;

 private:
  struct Link {
    std::string text;
    std::optional<module::ModuleSubstrateError> substrate;
    StepKind kind = StepKind::kFault;
  };
  std::vector<Link> chain_;  // outermost first
};

// A watcher step: what it makes, or why it failed.
template <class T>
using Step = boost::asio::awaitable<std::expected<T, StepError>>;

}  // namespace kavro::module_repo
