#pragma once
// The per-module registrations the reconciliation loop keeps across passes:
// the three live queries (the reconciliation one with its request marker)
// and the file-system registration. A registration lives exactly as long as
// its map entry: removing the entry stops its tasks.

#include <map>

#include "async/task.hpp"
#include "module_repo/repo_wake.hpp"
#include "module_repo/work_slots.hpp"

namespace kavro::module_repo {

// Aborts its task when dropped.
class OwnedTask {
 public:
  explicit OwnedTask(async::Task<void> task) : task_(std::move(task)) {}
  OwnedTask(OwnedTask&& other) noexcept : task_(std::exchange(other.task_, {})) {}
  OwnedTask& operator=(OwnedTask&& other) noexcept;
  OwnedTask(const OwnedTask&) = delete;
  OwnedTask& operator=(const OwnedTask&) = delete;
  ~OwnedTask();

 private:
  async::Task<void> task_;
};

struct ReconciliationLive {
  OwnedTask live;
  OwnedTask marker;
};

struct Registrations {
  std::map<Label, ReconciliationLive> reconciliation_live;
  std::map<Label, OwnedTask> conversion_live;
  std::map<Label, OwnedTask> ai_feature_live;
  std::map<Label, EventRegistration> event_registrations;

  // Ends the registrations of every label not in `labels`.
  void retain_only(const LabelSet& labels);
  // Ends the live queries; the file-system registrations stay.
  void clear_live();
};

}  // namespace kavro::module_repo
