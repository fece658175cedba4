// What one read that hands bytes to the host costs on each device kind, with
// a device that answers at once and whole: the library's own work per call
// (request, reply, acknowledgements, the checks on the reply), not a wire.
//
// The Ethernet kinds run over a FakeCaptureSession that queues the
// acknowledgements and the data reply as the control channel would; the USB
// kinds over the fake USB bus with a simulated camera. Built from two trees
// (before and after a change to the read path), the two programs give the
// cost of that change per call; run them alternately on an idle machine:
//   build/release/bench/read_reply_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/kelvo_camera.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "tests/device/open_kind.h"
#include "tests/sim/fake_capture_session.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 64;
constexpr int kHeight = 32;

using Device = UsbKindOnFakeBus;  // Ethernet kinds: only the device

// Acknowledges every command (code in byte ackByte) and answers a read of
// `code` with `reply` bytes and a closing acknowledgement.
template <typename Kind>
Device OpenEthernet(int deviceVersion, size_t ackByte, uint16_t code, size_t reply) {
  Device open;
  auto device = std::make_unique<OnFakeSession<Kind>>(deviceVersion);
  AnswerEthernetReads(device->Attach(), ackByte, code, Bytes(reply, 0x11), kelvo_test::SimReadShape::kWhole);
  open.device = std::move(device);
  return open;
}

template <typename Kind>
Device OpenUsb(bool laser, int deviceVersion, uint16_t code, size_t reply) {
  Device open = OpenUsbKind<Kind>(laser, deviceVersion, kWidth, kHeight);
  if (code == 197) {
    open.camera->SetPage(0, Bytes(reply, 0x11));
  } else {
    open.camera->SetData(code, Bytes(reply, 0x11));
  }
  return open;
}

enum KindIndex { kEthStereo, kEthLaser, kUsbStereo, kUsbLaser };
enum ReadIndex { kCamera64, kCamera1024, kSensor36, kReadBack1024, kPage4096 };

Device Open(int kind, uint16_t code, size_t reply) {
  switch (kind) {
    case kEthStereo:
      return OpenEthernet<EthernetInterface>(0, 0, code, reply);
    case kEthLaser:
      return OpenEthernet<EthLaserInterface>(5, 1, code, reply);
    case kUsbStereo:
      return OpenUsb<UsbInterface>(false, 1, code, reply);
    default:
      return OpenUsb<UsbLaserInterface>(true, 3, code, reply);
  }
}

void BM_Read(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int read = static_cast<int>(state.range(1));
  struct Call {
    uint16_t code;
    size_t bytes;
    std::function<int(IKelvoCamera*, char*)> call;
  };
  const Call calls[] = {
      {155, 64, [](IKelvoCamera* c, char* b) { return c->ReadCamera(36, b, 64); }},
      {155, 1024, [](IKelvoCamera* c, char* b) { return c->ReadCamera(36, b, 1024); }},
      {131, 36, [](IKelvoCamera* c, char* b) { return c->ReadSensor(1, 0, b, 36); }},
      {155, 1024, [](IKelvoCamera* c, char* b) { return c->SetCameraReadBack(155, nullptr, 1024, b, 1024); }},
      {197, 4096, [](IKelvoCamera* c, char* b) { return c->ReadPageData(0, b, 4096); }},
  };
  const Call& call = calls[read];
  Device open = Open(kind, call.code, call.bytes);
  std::vector<char> buf(call.bytes);
  int failures = 0;
  for (auto _ : state) {
    failures += call.call(open.device.get(), buf.data()) != 0 ? 1 : 0;
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["failures"] = failures;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int kind = kEthStereo; kind <= kUsbLaser; ++kind) {
    for (int read = kCamera64; read <= kReadBack1024; ++read) b->Args({kind, read});
    if (kind == kEthLaser || kind == kUsbLaser) b->Args({kind, kPage4096});
  }
}
BENCHMARK(BM_Read)->Apply(Args)->ArgNames({"kind", "read"})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace Kelvo

BENCHMARK_MAIN();
