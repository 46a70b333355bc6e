#pragma once
// The mark of a run: .ci/run (and a test of the launcher) sets
// KAVRO_RUN_MARK, and scripts/run-reaped.py ends every process whose
// environment holds its value once the run is over. A program a test starts
// with an environment of its own carries the mark on, so that it can be
// found wherever it runs.

#include "proc/command.hpp"

namespace kavro::test {

// Adds this process's mark to `env`, unless `env` names a mark of its own (a
// run inside the run, as the launcher's test starts).
inline void pass_on_run_mark(proc::Environment& env) {
  if (!proc::get_env(env, "KAVRO_RUN_MARK")) proc::inherit(env, {"KAVRO_RUN_MARK"});
}

}  // namespace kavro::test
