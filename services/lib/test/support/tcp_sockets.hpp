#pragma once
// The TCP sockets of this machine's network namespace as the kernel lists
// them (/proc/net/tcp and tcp6), with the bytes each holds: what a peer
// sent that the socket's owner has not read yet, and what the owner sent
// that its peer's kernel has not acknowledged.

#include <cstdint>
#include <vector>

namespace kavro::test {

struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  std::uint64_t unacknowledged = 0;  // sent, not yet acknowledged by the peer's kernel
  std::uint64_t unread = 0;          // received, not yet read by the socket's owner
};

std::vector<TcpSocket> tcp_sockets();

}  // namespace kavro::test
