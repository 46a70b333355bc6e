/*
 * Stops a module's background tasks by dropping their owners: erasing or overwriting an OwnedTask
 * aborts the task it holds, so pruning the maps by label is enough.
 */
#include "module_repo/registrations.hpp"

namespace kavro::module_repo {
namespace {

template <class Map>
void erase_others(Map& map, const LabelSet& labels) {
  std::erase_if(map, [&](const auto& entry) { return !labels.contains(entry.first); });
}

}  // namespace

OwnedTask& OwnedTask::operator=(OwnedTask&& other) noexcept {
  if (this != &other) {
    // Without this abort the replaced task would run on with no owner; the exchange empties
    // `other`, so its destructor aborts nothing.
    if (task_.valid()) task_.abort();
    task_ = std::exchange(other.task_, {});
  }
  return *this;
}

OwnedTask::~OwnedTask() {
  if (task_.valid()) task_.abort();
}

void Registrations::retain_only(const LabelSet& labels) {
  erase_others(reconciliation_live, labels);
  erase_others(conversion_live, labels);
  erase_others(ai_feature_live, labels);
  erase_others(event_registrations, labels);
}

void Registrations::clear_live() {
  reconciliation_live.clear();
  conversion_live.clear();
  ai_feature_live.clear();
}

}  // namespace kavro::module_repo
