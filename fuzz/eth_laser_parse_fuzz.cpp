// Fuzzes the Ethernet laser device's control-datagram parser and the message
// classifier it drives. Byte 0 picks the input's shape:
//  - even: datagrams as [length high][length low][bytes...]; each is copied
//    into a heap buffer of exactly its length, so any read outside it is
//    caught. One device object lives across inputs: the flash-data staging
//    state carries over, as it does on a real control channel.
//  - odd: one page read. A page of a fixed pattern is cut into numbered
//    chunks (every chunk but the last of one size) and the chunks are sent in
//    the order the input gives, with repeats, gaps, the short last chunk
//    first, and chunks that fit nowhere; then the closing acknowledgement.
//    A read of every chunk, each as the device cut it, must hand on the page
//    whole; any other must not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/ethernet/eth_laser_interface.h"
#include "fuzz/fuzz_check.h"
#include "utility/byte_order.h"
#include "utility/logger.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FuzzedLaser : public Kelvo::EthLaserInterface {
 public:
  FuzzedLaser() : EthLaserInterface(kId) {}
  const uint8_t* Staging() const { return message_buffer_.get(); }
  using EthLaserInterface::ChunksPlacedWhole;

 private:
  static constexpr uint8_t kId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
};

bool Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  return p >= base && p <= base + size && n <= static_cast<size_t>(base + size - p);
}

// Classifies one datagram from an exact-size heap copy, checks where the
// payload handed on lies, and appends a flash-data run to `runs`.
int Classify(FuzzedLaser* device, const uint8_t* bytes, size_t len, Bytes* runs) {
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[len ? len : 1]);
  if (len > 0) std::memcpy(datagram.get(), bytes, len);

  const Kelvo::MsgData msg = device->ParsePacket(len ? datagram.get() : nullptr, len);
  if (msg.kind != 64 && msg.kind != 65 && msg.kind != 255) kelvo_fuzz::Fail("unknown kind");
  if (msg.kind == 255 && msg.id != 0) kelvo_fuzz::Fail("an id without a kind");
  if (len < 10 && msg.kind != 255) kelvo_fuzz::Fail("a kind read from a datagram shorter than its trailer");

  uint8_t* payload = datagram.get();
  size_t payloadLen = len;
  const int type = device->ClassifyMessage(payload, payloadLen);
  // The payload handed to the session lies inside the datagram or inside
  // the staging area, whatever the input.
  if (type != 0 && !Inside(payload, payloadLen, datagram.get(), len) &&
      !Inside(payload, payloadLen, device->Staging(), Kelvo::EthernetInterface::kMessageBufferBytes)) {
    kelvo_fuzz::Fail("payload outside the datagram and the staging area");
  }
  if (type == 0 && (payload != datagram.get() || payloadLen != len)) kelvo_fuzz::Fail("a dropped datagram moved");
  if (type == 2 && runs != nullptr) runs->insert(runs->end(), payload, payload + payloadLen);
  return type;
}

void FreeForm(FuzzedLaser* device, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    Classify(device, data + at, len, nullptr);
    at += len;
  }
}

// The closing acknowledgement of a page read (it also ends any read the
// free-form inputs left open).
Bytes ClosingAck() {
  Bytes d(18 + 2 + 2 + 10, 0);
  d[0] = 'S';
  d[1] = 'B';
  Kelvo::StoreLe16(d.data() + 2, 5);
  d[18] = 0x62;
  Kelvo::StoreBe16(d.data() + d.size() - 6, 64);
  return d;
}

// Chunk `number` of the page as the device cuts it, or one that fits
// nowhere: `longer` adds a byte that differs from the page's next one,
// `other` inverts every byte. Numbers past the page give a chunk of `chunk`
// bytes.
Bytes PageChunk(const Bytes& page, size_t chunk, size_t number, bool longer, bool other) {
  const size_t at = number * chunk;
  Bytes d;
  if (at < page.size()) {
    d.assign(page.begin() + static_cast<std::ptrdiff_t>(at),
             page.begin() + static_cast<std::ptrdiff_t>(std::min(page.size(), at + chunk)));
  } else {
    d.assign(chunk, 0xC3);
  }
  if (longer) d.push_back(at + d.size() < page.size() ? static_cast<uint8_t>(~page[at + d.size()]) : 0);
  if (other) {
    for (uint8_t& b : d) b = static_cast<uint8_t>(~b);
  }
  d.resize(d.size() + 10, 0);
  Kelvo::StoreBe16(d.data() + d.size() - 6, 65);
  Kelvo::StoreBe16(d.data() + d.size() - 4, static_cast<uint16_t>(number));
  return d;
}

// Bytes 1-2: page length, 3-4: chunk size, then one byte per chunk sent:
// bits 0-5 the number, bit 6 with bit 7 a chunk that fits nowhere (longer,
// other bytes, or numbered past the page). Flags in byte 0: bit 1 sends the
// short last chunk first, bit 2 sends every chunk not yet sent at the end,
// last one first.
void PageRead(FuzzedLaser* device, uint8_t flags, const uint8_t* data, size_t size) {
  if (size < 4) return;
  const size_t length = 1 + Kelvo::LoadLe16(data) % 8192;
  const size_t chunk = std::max<size_t>((length + 63) / 64, 1 + Kelvo::LoadLe16(data + 2) % length);
  const size_t chunks = (length + chunk - 1) / chunk;
  Bytes page(length);
  for (size_t i = 0; i < length; ++i) page[i] = static_cast<uint8_t>(i * 131 + i / 256 + 7);

  const Bytes closing = ClosingAck();
  Classify(device, closing.data(), closing.size(), nullptr);
  std::vector<bool> sent(chunks, false);
  bool misfit = false;
  Bytes runs;
  auto send = [&](size_t number, bool longer, bool other) {
    const Bytes d = PageChunk(page, chunk, number, longer, other);
    Classify(device, d.data(), d.size(), &runs);
    if (longer || other || number >= chunks) {
      misfit = true;
    } else {
      sent[number] = true;
    }
  };
  if ((flags & 2) != 0) send(chunks - 1, false, false);
  for (size_t i = 4; i < size; ++i) {
    const uint8_t b = data[i];
    const size_t number = b & 0x3F;
    if ((b & 0x80) == 0) {
      send(number % chunks, false, false);
    } else if ((b & 0x40) == 0) {
      send(number % chunks, (number & 1) == 0, (number & 1) != 0);
    } else {
      send(chunks + number % 4, false, false);
    }
  }
  if ((flags & 4) != 0) {
    for (size_t k = chunks; k-- > 0;) {
      if (!sent[k]) send(k, false, false);
    }
  }
  Classify(device, closing.data(), closing.size(), nullptr);

  const bool whole = device->ChunksPlacedWhole() && runs == page;
  const bool complete = std::all_of(sent.begin(), sent.end(), [](bool s) { return s; });
  if (complete && !misfit && !whole) kelvo_fuzz::Fail("every chunk came, the page was not read");
  if ((!complete || misfit) && whole) kelvo_fuzz::Fail("a page read whole without every chunk in its place");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzedLaser* device = [] {
    // The parser logs every malformed header; the fuzzer would spend its time
    // writing the log.
    Drune::utilSystem::Logger::setLogLevel(Drune::utilSystem::LOG_FATAL);
    return new FuzzedLaser();
  }();
  if (size < 1) return 0;
  if ((data[0] & 1) != 0) {
    PageRead(device, data[0], data + 1, size - 1);
  } else {
    FreeForm(device, data + 1, size - 1);
  }
  return 0;
}
