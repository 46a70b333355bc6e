#pragma once
// The work the watcher's loops hand each module to, as slots: the journal
// of the paths heard before a stop, the file-system registration, the
// reconciliation itself, the conversion worker and the enrichment step. A
// slot that is empty is skipped, so the loops run only the work that exists.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module_repo/repo_wake.hpp"
#include "module_repo/side_passes.hpp"
#include "module_repo/step_error.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

using PathList = std::optional<std::vector<std::string>>;  // nothing: the whole module

// A module's file-system registration, released with its map entry.
using EventRegistration = std::shared_ptr<void>;

// What a file-system registration step is given: `existing` is empty when a
// new registration is needed (then `paths` is nothing); otherwise the
// watched directories below `paths` are refreshed. It returns the
// registration to keep.
struct EventRegistrationRequest {
  const Label& label;
  session::AdmittedModule& module;
  std::shared_ptr<RepoWake> wake;
  const PathList& paths;
  EventRegistration existing;
};

enum class EnrichmentKind { kEmbedding, kSummary };

// One wake of the enrichment loop: the rotation's cursor and what the
// enrichment step keeps per module label.
struct EnrichmentSweep {
  std::size_t cursor = 0;
  std::map<Label, std::string> embedding_cursor;
  std::map<Label, std::string> summary_cursor;
  std::map<Label, bool> embedding_configured;
  std::map<Label, bool> summary_configured;
  std::set<std::pair<std::size_t, std::string>> seen_progress;
  std::set<std::size_t> visited;
};

class HeardJournal;

struct WorkSlots {
  std::function<Step<std::shared_ptr<HeardJournal>>(session::AdmittedModule&)> open_heard_journal;
  std::function<Step<EventRegistration>(EventRegistrationRequest)> register_events;
  // Nothing for the paths: a full pass, which the passes beside it follow
  // through the company it is given.
  std::function<Step<void>(session::AdmittedModule&, const PathList&, const PassCompany&)> reconcile_module;
  std::function<Step<void>(session::AdmittedModule&)> conversion_worker;
  std::function<Step<void>(session::AdmittedModule&, EnrichmentSweep&, EnrichmentKind)> enrichment_step;
};

}  // namespace kavro::module_repo
