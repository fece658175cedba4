/*
 * Builds the list of wired network adapters, from the system or from a replaceable provider, and
 * derives broadcast addresses from it. The system reader walks one getifaddrs snapshot twice,
 * because link-layer and IPv4 entries are separate and are joined here by interface name. The
 * provider is the only shared state and is guarded by a mutex; everything else lives in locals.
 */
#include "libCapture/platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Kelvo {
namespace {

std::mutex g_provider_mutex;
std::function<std::vector<NetworkAdapterInfo>()> g_provider;  // guarded by g_provider_mutex

bool IsWireless(const char* name) {
  // Either sysfs entry marks the interface as wireless; when both lookups fail, for whatever
  // reason, it counts as wired.
  struct stat st;
  const std::string base = std::string("/sys/class/net/") + name;
  return stat((base + "/wireless").c_str(), &st) == 0 || stat((base + "/phy80211").c_str(), &st) == 0;
}

std::vector<NetworkAdapterInfo> ReadSystemAdapters() {
  std::vector<NetworkAdapterInfo> result;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;

  // First pass: hardware type and address per interface name.
  struct Link {
    bool ether = false;
    uint8_t mac[8] = {};
  };
  std::map<std::string, Link> links;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    Link link;
    link.ether = ll->sll_hatype == ARPHRD_ETHER;
    // Hardware addresses may be longer than 8 bytes, so the copy is capped at the array; a 6-byte
    // one leaves the last two bytes 0.
    const size_t n = std::min<size_t>(ll->sll_halen, sizeof(link.mac));
    std::memcpy(link.mac, ll->sll_addr, n);
    links[it->ifa_name] = link;
  }

  // Second pass: the first IPv4 address of each usable interface.
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto link = links.find(it->ifa_name);
    if (link == links.end() || !link->second.ether || IsWireless(it->ifa_name)) continue;
    const unsigned index = if_nametoindex(it->ifa_name);
    // Index 0 means the name no longer resolves, for example because the interface vanished after
    // the snapshot.
    if (index == 0) continue;
    bool seen = false;
    // A second IPv4 address on the same interface finds its index already listed and is skipped.
    for (const NetworkAdapterInfo& a : result) seen = seen || a.index == static_cast<int>(index);
    if (seen) continue;
    const uint32_t ip = ntohl(reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<const struct sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    if (ip == 0 || ip == 0x7F000001u) continue;
    NetworkAdapterInfo info;
    info.index = static_cast<int>(index);
    std::memcpy(info.mac, link->second.mac, sizeof(info.mac));
    info.ip = ip;
    info.mask = mask;
    info.broadcast = SubnetBroadcast(ip, mask);
    info.sock = -1;
    result.push_back(info);
  }
  freeifaddrs(list);
  return result;
}

}  // namespace

std::vector<NetworkAdapterInfo> GetNetworkAdapters() {
  std::function<std::vector<NetworkAdapterInfo>()> provider;
  {
    // The provider is copied under the lock but called outside it, so a slow provider blocks no
    // setter and one that calls the setter cannot deadlock.
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    provider = g_provider;
  }
  return provider ? provider() : ReadSystemAdapters();
}

// For a last byte of 37 under mask byte 240: 37 & 240 = 32, and 32 | 15 = 47.
uint32_t SubnetBroadcast(uint32_t ip, uint32_t mask) { return (ip & mask) | ~mask; }

std::vector<unsigned long> UniqueBroadcastList(const std::vector<NetworkAdapterInfo>& adapters) {
  std::vector<unsigned long> list;
  for (const NetworkAdapterInfo& a : adapters) {
    if (std::find(list.begin(), list.end(), a.broadcast) == list.end()) list.push_back(a.broadcast);
  }
  return list;
}

void SetNetworkAdapterProviderForTesting(std::function<std::vector<NetworkAdapterInfo>()> provider) {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  g_provider = std::move(provider);
}

}  // namespace Kelvo
