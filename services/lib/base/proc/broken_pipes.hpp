#pragma once
// A program that writes to sockets and pipes outlives the peers at their
// other ends: with SIGPIPE ignored, a write to a peer that went away (a
// browser closing a tab mid-download, a log reader that exited) fails with
// EPIPE, which the writer already handles, instead of ending the process.
// Children started through this library get the default action back.

namespace kavro::proc {

// Called first thing in each program's main.
void ignore_broken_pipes();

}  // namespace kavro::proc
