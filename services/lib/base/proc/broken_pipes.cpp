/*
 * Sets the process-wide SIGPIPE action to ignore, with no flags or masked signals.
 */
#include "proc/broken_pipes.hpp"

#include <signal.h>

namespace kavro::proc {

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace kavro::proc
