#pragma once
// One reconciliation of a module: the projection observed, the module's
// files captured into the watcher's private git store, moves paired, and the
// membership written in batches, each one guarded statement and so one
// transaction that refuses when its rows or the acknowledged tree changed
// since they were observed. Moves and deletions land in bounded batches
// after the files, and the last batch acknowledges the captured tree:
// until it commits, the next pass starts from the same acknowledged tree
// and finds the rows the earlier batches landed unchanged (a moved row at
// its destination, which it moves no further), so it neither loses nor
// doubles one.

#include <chrono>
#include <cstddef>
#include <functional>

#include "module_repo/side_passes.hpp"
#include "module_repo/step_error.hpp"
#include "module_repo/work_slots.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

// Largest file that gets searchable text, whatever the settings say.
inline constexpr std::uint64_t kSearchableBodyCeiling = 33554432;
// The watcher sends the texts in its writes, and a request to the database
// is bounded (16 MiB on the front): a larger file gets no searchable text,
// and a request carries at most kSentBodiesPerBatch of text (its first text
// whatever its size). A pass is planned in batches of at most
// kFilesPerBatch files.
inline constexpr std::uint64_t kSentBodyCeiling = 12U << 20;
inline constexpr std::uint64_t kSentBodiesPerBatch = 4U << 20;
inline constexpr std::size_t kFilesPerBatch = 100;
// A batch carries at most this many moves, deletions and re-spellings of
// moved files' referrers: a pass that removes or moves a large folder in
// one step lands in batches too.
inline constexpr std::size_t kChangesPerBatch = 100;
// One request carries at most this many planned batches, as many as its
// time allows (RequestPace): at most 1,000 files and 1,000 changes, whose
// lists the engine's array functions still take (it refuses an output past
// about 18,000 elements).
inline constexpr std::size_t kBatchesPerRequest = 10;
// A service session's token lives five minutes; a pass that outlasts this
// writes its further batches in a session opened anew.
inline constexpr std::chrono::steady_clock::duration kRenewSessionAfter = std::chrono::minutes(2);

// What one request of a pass carries, counted as its batches are bounded
// (files, and moves, deletions and re-spellings as changes): a pass that
// moves or removes a large folder shows here that no request grows with it.
struct RequestLoad {
  std::size_t files = 0;
  std::size_t moves = 0;
  std::size_t deletions = 0;
  std::size_t respellings = 0;
};

struct ReconcileObserver {
  // Runs once the capture is done, before anything is observed or written
  // in the second session (lets a test change the database in between).
  std::function<Step<void>()> after_capture;
  // Runs after each request but the last has committed (and the notes it
  // re-spelled are on disk), with its number from 0; an error ends the pass
  // there, as a crash would.
  std::function<Step<void>(std::size_t)> after_batch;
  // Runs as each request of the pass is sent, with what it carries.
  std::function<void(const RequestLoad&)> before_request;
  std::size_t files_per_batch = kFilesPerBatch;
  std::size_t changes_per_batch = kChangesPerBatch;
  std::size_t batches_per_request = kBatchesPerRequest;
  std::chrono::steady_clock::duration renew_session_after = kRenewSessionAfter;
  // The longest one request of the pass may wait for its answer (zero: the
  // database client's own, five minutes); a request aims at a twentieth of
  // it.
  std::chrono::milliseconds request_limit{0};
  // The passes beside a full pass (side_passes.hpp). A full pass with a
  // company writes each request in its turn, leaves the claimed paths alone,
  // guards against the tree they acknowledged, reserves the paths it moves
  // records between until each move has landed, and closes the company with
  // its last request. A pass beside it (`beside`, with paths) never turns
  // full: without an acknowledged tree in the store it writes nothing and
  // refuses the passes beside the full pass; otherwise it claims its paths
  // and the notes its moves re-spelled before it writes them, records the
  // tree it acknowledged, and leaves the store unpruned for the full pass.
  PassCompany company;
};

// `changed`: the paths that changed since the last pass (possibly none), or
// nothing for a full pass. A pending repair request makes the pass full,
// unless it runs beside a full pass.
[[nodiscard]] Step<void> reconcile_module_repo(session::AdmittedModule& module, PathList changed,
                                               ReconcileObserver observer = {});

}  // namespace kavro::module_repo
