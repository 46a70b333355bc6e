#pragma once
// The end of a child and of its process group. The group's id is the
// child's own number, and the kernel gives that number to no other process
// until the child is reaped: the group is signalled only before the reap,
// and only after asking that the child is still this process's to reap.

#include <atomic>
#include <chrono>
#include <optional>

namespace kavro::proc::detail {

// Whether `pid` is a child of this process that is not yet reaped, running
// or ended.
[[nodiscard]] bool unreaped(int pid);

// Sends `signal` to the child's process group while the child is unreaped;
// false when it is not (any longer).
bool signal_group(int pid, int signal);

// How the child ended, as the status word waitpid gives, once it has;
// nullopt while it runs. It is left unreaped. A child this process can no
// longer wait for counts as ended with status 0.
[[nodiscard]] std::optional<int> ended(int pid);

// Waits, without reaping, until the child has ended (true), `deadline` has
// passed or `abandoned` (when given) has turned true (false then).
bool wait_ended(int pid, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* abandoned = nullptr);

// Kills what is left of the child's group, the child too if it still runs,
// then reaps the child: its status word.
int end_group_and_reap(int pid);

}  // namespace kavro::proc::detail
