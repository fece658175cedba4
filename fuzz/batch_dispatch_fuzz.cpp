// Fuzzes the socket server's routing of one receive call's datagrams
// (DispatchBatch): keys of several devices mixed in one batch, batches longer
// than one receive call holds, keyed datagrams shorter than their key,
// unknown keys, batch and per-datagram receivers side by side, the keyed,
// unkeyed and wildcard modes, and receivers leaving and coming back between
// batches. The server is never opened: no socket, no thread.
// Checked against the routing rules: every receiver gets exactly its
// datagrams (the bytes after the key in keyed mode, the whole datagram
// otherwise, in place), in arrival order; a batch receiver gets them in one
// call per 64 datagrams of the batch, at its first one; calls come in the
// order of their first datagram; nothing else is delivered.
// Input: operations until the input ends:
//   0x00-0xBF  a batch of (op % 192) + 1 datagrams, each [s][bytes]:
//              s & 7 = 0..3: the key of receiver A, B, C or the wildcard
//              entry, then s >> 3 bytes; 4: an unknown key, then s >> 3
//              bytes; 5, 6: (s >> 3) % 8 bytes, no key; 7: s >> 3 bytes
//   0xC0-0xC3  receiver (op & 3) leaves, or comes back when it left (only
//              while the server is keyed, as a device files its entry)
//   0xC4-0xFF  routing: keyed (op & 1), wildcard (op & 2)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libCapture/net/async_socket_server.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;

using kelvo_fuzz::Fail;

class RoutingServer : public AsyncSocketServer {
 public:
  using AsyncSocketServer::DispatchBatch;
};

constexpr int kReceivers = 4;  // A, B (batch), C (per datagram), the wildcard entry (batch)
constexpr uint8_t kIds[kReceivers][8] = {{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87},
                                         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                                         {0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07},
                                         {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8}};
constexpr uint8_t kUnknownId[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr bool kBatch[kReceivers] = {true, true, false, true};

uint64_t Key(const char* bytes) {
  uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = (key << 8) | static_cast<uint8_t>(bytes[i]);
  return key;
}

struct Call {
  int receiver;
  std::vector<Datagram> datagrams;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once: the server reads the adapter list when it is made.
  static RoutingServer* server = new RoutingServer();
  long long keys[kReceivers];
  bool present[kReceivers];
  std::vector<Call> calls;
  const auto file = [&](int r) {
    const int result =
        kBatch[r] ? server->RegisterBatchReceiver(
                        &keys[r], [&calls, r](const Datagram* d, size_t n) { calls.push_back({r, {d, d + n}}); }, &keys[r])
                  : server->RegisterReceiver(
                        &keys[r], [&calls, r](const char* p, size_t n) { calls.push_back({r, {Datagram{p, n}}}); },
                        &keys[r]);
    if (result != 0) Fail("registration refused");
    present[r] = true;
  };
  server->SetReceiveKeying(1, 0);
  bool keyed = true;
  bool wildcard = false;
  for (int r = 0; r < kReceivers; ++r) {
    keys[r] = DeviceKeyFromId(kIds[r]);
    file(r);
  }

  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<Datagram> batch;
  for (size_t pos = 0; pos < size;) {
    const uint8_t op = data[pos++];
    if (op >= 0xC4) {
      keyed = (op & 1) != 0;
      wildcard = (op & 2) != 0;
      server->SetReceiveKeying(keyed, wildcard);
      continue;
    }
    if (op >= 0xC0) {
      const int r = op & 3;
      if (present[r]) {
        server->UnregisterReceiver(&keys[r], &keys[r]);
        present[r] = false;
      } else if (keyed) {
        file(r);
      }
      continue;
    }
    // Each datagram in a heap block of exactly its size.
    storage.clear();
    batch.clear();
    const size_t count = op % 192 + 1;
    for (size_t i = 0; i < count && pos < size; ++i) {
      const uint8_t s = data[pos++];
      const int kind = s & 7;
      std::vector<char> bytes;
      size_t n = s >> 3;
      if (kind <= 4) {
        const uint8_t* id = kind < kReceivers ? kIds[kind] : kUnknownId;
        bytes.assign(id, id + 8);
      } else if (kind <= 6) {
        n %= 8;
      }
      n = std::min(n, size - pos);
      bytes.insert(bytes.end(), data + pos, data + pos + n);
      pos += n;
      storage.emplace_back(new char[bytes.empty() ? 1 : bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), storage.back().get());
      batch.push_back(Datagram{storage.back().get(), bytes.size()});
    }

    // Where each datagram must go, by the routing rules.
    std::vector<int> route(batch.size(), -1);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (keyed && batch[i].len < 8) continue;
      const uint64_t key = (!keyed || wildcard) ? static_cast<uint64_t>(kWildcardDeviceId) : Key(batch[i].data);
      for (int r = 0; r < kReceivers; ++r) {
        if (present[r] && static_cast<uint64_t>(keys[r]) == key) route[i] = r;
      }
    }
    calls.clear();
    server->DispatchBatch(batch.data(), batch.size());

    // Walk the calls: each datagram once, at its place, calls in the order
    // of their first datagram.
    std::vector<bool> delivered(batch.size(), false);
    size_t lastFirst = 0;
    bool anyCall = false;
    for (const Call& call : calls) {
      if (call.datagrams.empty()) Fail("empty call");
      if (!kBatch[call.receiver] && call.datagrams.size() != 1) Fail("per-datagram receiver got several");
      if (call.datagrams.size() > static_cast<size_t>(AsyncSocketServer::kReceiveBatch)) Fail("call over a receive batch");
      size_t first = 0;
      size_t previous = 0;
      for (size_t k = 0; k < call.datagrams.size(); ++k) {
        const Datagram& got = call.datagrams[k];
        const size_t skip = keyed ? 8 : 0;
        size_t i = 0;
        while (i < batch.size() && batch[i].data + skip != got.data) ++i;
        if (i == batch.size()) Fail("delivered bytes that are no datagram of the batch");
        if (route[i] != call.receiver) Fail("datagram delivered to the wrong receiver");
        if (delivered[i]) Fail("datagram delivered twice");
        if (got.len != batch[i].len - skip) Fail("datagram length changed");
        if (k > 0 && (i <= previous || i / 64 != first / 64)) Fail("batch call out of order or across receive calls");
        if (k == 0) first = i;
        previous = i;
        delivered[i] = true;
      }
      if (anyCall && first <= lastFirst) Fail("calls not in arrival order");
      lastFirst = first;
      anyCall = true;
      if (kBatch[call.receiver]) {
        // All of the receiver's datagrams of that receive call, at once.
        for (size_t i = first / 64 * 64; i < std::min(batch.size(), first / 64 * 64 + 64); ++i) {
          if (route[i] == call.receiver && !delivered[i]) Fail("batch receiver's datagram left out of its call");
        }
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if ((route[i] >= 0) != delivered[i]) Fail("routed datagram not delivered");
    }
  }

  server->SetReceiveKeying(1, 0);
  for (int r = 0; r < kReceivers; ++r) {
    if (present[r]) server->UnregisterReceiver(&keys[r], &keys[r]);
  }
  return 0;
}
