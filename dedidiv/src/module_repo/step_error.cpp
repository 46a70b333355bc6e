/*
 * Builds an error as a chain of links and classifies it from the whole chain, not from its
 * outermost text. Each added context goes in front and the older links stay untouched, so causes
 * remain available to the checks. Raced outranks passing, which outranks a fault.
 */
#include "module_repo/step_error.hpp"

#include "db/full_disk.hpp"

namespace kavro::module_repo {
namespace {

// The database not reached, or not answering in time: it passes once the
// database is back.
bool transport_passes(const module::substrate::DatabaseCause* cause) {
  // No database cause, or one that is not about transport, does not count as passing.
  if (cause == nullptr || !cause->transport) return false;
  using http::HttpErrc;
  switch (*cause->transport) {
    case HttpErrc::kConnect:
    case HttpErrc::kSend:
    case HttpErrc::kReceive:
    case HttpErrc::kTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace

StepError StepError::text(std::string message, StepKind kind) {
  StepError e;
  e.chain_.push_back({std::move(message), std::nullopt, kind});
  return e;
}

StepError StepError::substrate(module::ModuleSubstrateError error) {
  StepError e;
  // The braces evaluate left to right, so the text is read before the error is moved away.
  e.chain_.push_back({error.text(), std::move(error)});
  return e;
}

StepError StepError::context(std::string message) && {
  // The new link is a plain fault, which does not hide the kind beneath it: a passing cause
  // wrapped here still makes the chain passing.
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

StepKind StepError::kind() const {
  if (is_transaction_conflict()) return StepKind::kRaced;
  bool passes = false;
  for (const auto& link : chain_) {
    // Returns at once, while passing is only noted, so a raced link further in still wins.
    if (link.kind == StepKind::kRaced) return StepKind::kRaced;
    const auto* cause = link.substrate ? module::database_cause(*link.substrate) : nullptr;
    // Text alone carries the front's refusal through the admission's
    // errors, which keep no cause.
    passes = passes || link.kind == StepKind::kPasses || transport_passes(cause) ||
             db::full_disk_refusal(link.text).has_value();
  }
  return passes ? StepKind::kPasses : StepKind::kFault;
}

}  // namespace kavro::module_repo
