#pragma once
// Receiving UDP datagrams from the LAN, which anyone on it can send.

#include <cstddef>

namespace tarnevo::net {

// Room for the largest UDP payload, so a datagram is never cut short. A
// receive that truncates is an error on Windows, and Wine reports that error
// for one operation twice, which crashes the I/O loop; with this much room it
// never happens, and a listener drops whatever is longer than its own limit.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65536;

}  // namespace tarnevo::net
