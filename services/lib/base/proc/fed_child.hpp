#pragma once
// A child that is fed its standard input piece by piece while it runs (a
// stream importer), its own output discarded. Dropping a child that was not
// waited for closes its input, kills its process group and reaps it.

#include <cstdint>
#include <expected>
#include <string_view>

#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::proc {

class FedChild {
 public:
  FedChild() = default;
  FedChild(FedChild&& other) noexcept;
  FedChild& operator=(FedChild&& other) noexcept;
  FedChild(const FedChild&) = delete;
  FedChild& operator=(const FedChild&) = delete;
  ~FedChild();

  // Starts `command` (its timeout, output cap and stdin_data are ignored).
  [[nodiscard]] static std::expected<FedChild, Error> start(const Command& command);

  // Writes every byte, retrying short and interrupted writes; the errno of a
  // failed write (EPIPE once the child stopped reading; a write that accepts
  // nothing counts as EPIPE too). Never raises SIGPIPE.
  [[nodiscard]] std::expected<void, int> write_all(std::string_view bytes);

  // Copies `file` from its current offset to its end into the input, by the
  // kernel's file-to-pipe copy where it is available, else through 8 KiB
  // reads. The number of bytes copied, or the errno that stopped the copy.
  [[nodiscard]] std::expected<std::uint64_t, int> send_file(int file);

  // Closes the input (end of stream for the child).
  void close_input();

  // Closes the input and waits for the child: its exit code, -1 when a
  // signal ended it; the errno of waitpid on failure.
  [[nodiscard]] std::expected<int, int> wait();

 private:
  FedChild(int pid, int input) : pid_(pid), input_(input) {}
  void kill_and_reap();

  int pid_ = -1;
  int input_ = -1;
};

}  // namespace kavro::proc
