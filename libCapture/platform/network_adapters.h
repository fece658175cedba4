// The PC's usable network adapters: every interface that is up, has an
// Ethernet hardware type (wired, veth, bridges; wireless ones are left out)
// and an IPv4 address other than 0.0.0.0 and 127.0.0.1. Read from getifaddrs
// in the calling thread's network namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace Kelvo {

struct NetworkAdapterInfo {
  int index = 0;          // interface index
  uint8_t mac[8] = {};    // hardware address; 6 valid bytes for Ethernet, the rest 0
  uint32_t ip = 0;        // first IPv4 address, host byte order
  uint32_t mask = 0;      // its subnet mask, host byte order
  uint32_t broadcast = 0; // (ip & mask) | ~mask, host byte order
  int sock = -1;          // socket a discovery server opened on this adapter, else -1
};

// The adapters in the order the system lists their IPv4 addresses; only the
// first IPv4 address of an adapter is used. Empty when the list cannot be
// read. Does not block beyond the getifaddrs call; any thread.
std::vector<NetworkAdapterInfo> GetNetworkAdapters();

// (ip AND mask) OR NOT mask, all in host byte order.
uint32_t SubnetBroadcast(uint32_t ip, uint32_t mask);

// The distinct broadcast addresses of `adapters`, host byte order, in order
// of first appearance.
std::vector<unsigned long> UniqueBroadcastList(const std::vector<NetworkAdapterInfo>& adapters);

// Test seam: replaces the source of GetNetworkAdapters (an empty function
// restores getifaddrs). Set it before the servers are constructed.
void SetNetworkAdapterProviderForTesting(std::function<std::vector<NetworkAdapterInfo>()> provider);

}  // namespace Kelvo
