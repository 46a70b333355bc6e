#pragma once
// The child-process runner for coroutines: the blocking run() goes to a
// thread of its own, so the awaiting thread is free while the child runs.
// Cancelling the wait, or destroying the coroutine that waits, kills the
// child's process group, and so does the program's end (async::run_main),
// which waits for the thread.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::proc {

// run(command) without blocking the caller; the same results and errors.
[[nodiscard]] boost::asio::awaitable<std::expected<Output, Error>> run_async(Command command);

}  // namespace kavro::proc
