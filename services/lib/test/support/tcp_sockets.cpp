/*
 * Reads the kernel's IPv4 and IPv6 TCP tables row by row and keeps the two ports and the two queue
 * sizes of each socket. A table that cannot be opened adds nothing, and a row without the expected
 * fields is passed over.
 */
#include "tcp_sockets.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace kavro::test {

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> sockets;
  // Each line: slot, local address:port (hex), remote address:port, state,
  // tx_queue:rx_queue (hex).
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles, not a socket.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues;
      if (!(words >> slot >> local >> remote >> state >> queues)) continue;
      const auto local_colon = local.rfind(':');
      const auto remote_colon = remote.rfind(':');
      const auto split = queues.find(':');
      if (local_colon == std::string::npos || remote_colon == std::string::npos || split == std::string::npos) {
        continue;
      }
      // Base 16 matters here: a local address ending in :1F90 is port 8080.
      sockets.push_back({std::stoi(local.substr(local_colon + 1), nullptr, 16),
                         std::stoi(remote.substr(remote_colon + 1), nullptr, 16),
                         std::stoull(queues.substr(0, split), nullptr, 16),
                         std::stoull(queues.substr(split + 1), nullptr, 16)});
    }
  }
  return sockets;
}

}  // namespace kavro::test
