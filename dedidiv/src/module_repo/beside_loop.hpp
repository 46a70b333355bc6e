#pragma once
// The passes by path that run beside a module's full pass until it closes
// their company: the held paths (a pass that failed, the journal of an
// earlier run, what the module's watches hear, about 50 ms after it), each
// pass with the watches below its paths refreshed. A pass takes at most
// kBesidePathsPerPass paths, those heard last first, so a note written while
// a backlog lands comes within a pass or two; paths whose files alone are
// more than one pass writes are left to the full pass, which brings them. A
// path the full pass reserved waits until the full pass has landed it. A
// pass that fails keeps its paths for the next try, 2 s later and twice as
// long after each failure in a row up to 16 s, and says so once a minute.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "module_repo/registrations.hpp"
#include "module_repo/side_passes.hpp"
#include "module_repo/watcher_context.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

// Ends once `company` is closed (the full pass does it) or refuses the
// passes beside it.
[[nodiscard]] boost::asio::awaitable<void> run_beside(const Label& label, session::AdmittedModule& module,
                                                      Registrations& registrations, std::shared_ptr<SidePasses> company,
                                                      const WatcherContext& context);

}  // namespace kavro::module_repo
