// Calls whose arguments the library refuses, on every device kind against its
// simulated device: the Ethernet stereo camera and the Ethernet laser device
// over real sockets (in a namespace of their own at 10.77.0.2, joined to this
// process's private namespace by a veth pair), the USB stereo camera and the
// USB laser device on the fake USB bus.
//
// A refused call returns the error its arguments call for and changes
// nothing: the device stays open, its stream runs on, nothing goes to the
// device, and the next grab gets a frame.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/kelvo_interface_impl.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"
#include "tests/support/netns.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Large enough for the Ethernet laser model that sends YUYV (its frame holds
// at least a laser block).
constexpr int kWidth = 128;
constexpr int kHeight = 80;
constexpr int kLaserBlock = 32800;
constexpr char kHostIp[] = "10.77.0.1";
constexpr char kDeviceIp[] = "10.77.0.2";
// Addresses InitDevice refuses: an Ethernet address that is not IPv4 text,
// and device index 300 (8 bytes, little-endian), which no USB device list
// holds.
constexpr char kNotIpv4[] = "10.77.0.300";
constexpr char kUsbIndex300[8] = {0x2C, 0x01, 0, 0, 0, 0, 0, 0};
constexpr int kGrabTimeoutMs = 10000;
// What the Ethernet laser device object sends on its own while the stream
// runs: frame requests, retransmission requests, the heartbeat's probe.
constexpr uint16_t kStreamTraffic[] = {EthLaserInterface::COMMAND_REQUEST_FRAMES, EthLaserInterface::COMMAND_RETRANSMIT,
                                       EthLaserInterface::COMMAND_RESET_LASER};

// One device kind opened at its simulated device. The device object goes
// first (it still speaks to the device as it is deleted).
struct Rig {
  ~Rig() { device.reset(); }

  std::unique_ptr<sim::SimCamera> camera;
  std::unique_ptr<sim::SimLaser> laser;
  std::unique_ptr<kelvo_test::ScopedFakeUsb> usb;
  std::unique_ptr<kelvo_test::SimUsbCamera> usbCamera;
  std::unique_ptr<IKelvoCamera> device;

  // Commands the device received, the stream traffic left out.
  std::vector<uint16_t> Commands() const {
    std::vector<sim::SimCommand> all;
    if (camera) all = camera->Commands();
    if (laser) all = laser->Commands();
    if (usbCamera) all = usbCamera->Commands();
    std::vector<uint16_t> codes;
    for (const sim::SimCommand& c : all) {
      bool traffic = false;
      for (uint16_t t : kStreamTraffic) traffic = traffic || (laser && c.code == t);
      if (!traffic) codes.push_back(c.code);
    }
    return codes;
  }
  bool Capturing() const {
    if (camera) return camera->IsCapturing();
    if (laser) return laser->IsCapturing();
    return usbCamera && usbCamera->IsCapturing();
  }
  bool DeviceDebugMode() const { return laser ? laser->DebugMode() : usbCamera && usbCamera->DebugMode(); }
  // Grabs one frame into buffers that hold any frame of kWidth x kHeight
  // gray images and a laser block.
  int Grab() {
    Bytes left(kWidth * kHeight), right(kWidth * kHeight), block(kLaserBlock);
    FrameImages out{left.data(), right.data(), block.data()};
    return device->GrabImage(&out, nullptr, nullptr, kGrabTimeoutMs);
  }
};

// A device kind: how it is opened and with what.
struct Kind {
  const char* name;
  bool laser;
  int version;       // the DeviceVersion it is opened with
  const char* addr;  // InitDevice's address
  const char* refusedAddr;  // an address of the kind's form that InitDevice refuses
  int refusedVersion;       // a DeviceVersion InitDevice refuses; 0: the kind takes any
  bool usb;
  // The simulated device; yuyv: the model whose samples are YUYV (the one
  // detection finds that cannot give raw images).
  std::function<void(kelvo_test::NetNamespace* ns, Rig* rig, bool yuyv)> simulate;
  std::function<std::unique_ptr<IKelvoCamera>()> create;                 // an unopened device object
};

// The simulated devices' settings every kind shares.
template <typename Config>
Config NetworkConfig() {
  Config config;
  config.bindIp = kDeviceIp;
  config.hostIp = kHostIp;
  config.width = kWidth;
  config.height = kHeight;
  return config;
}

// The stereo camera's colour sensor sends YUYV; the laser device's model
// 0x1xxx does.
void AddUsbDevice(bool laser, bool yuyv, Rig* rig) {
  kelvo_test::SimUsbCameraConfig config;
  config.laser = laser;
  config.sensorType = 'C';
  config.hardwareVersion = laser && yuyv ? 0x1000 : 0;
  config.width = kWidth;
  config.height = kHeight;
  rig->usbCamera = std::make_unique<kelvo_test::SimUsbCamera>(rig->usb->bus().Add(), config);
}

std::vector<Kind> Kinds() {
  return {
      {"Ethernet stereo camera", false, 0, kDeviceIp, kNotIpv4, 0, false,
       [](kelvo_test::NetNamespace* ns, Rig* rig, bool) {
         auto config = NetworkConfig<sim::SimCameraConfig>();
         config.framesPerSecond = 200;
         rig->camera = ns->Run([&] { return sim::SimCamera::Create(config); });
       },
       [] { return std::make_unique<EthernetInterface>(sim::kFactoryDeviceId.data()); }},
      {"Ethernet laser device", true, 5, kDeviceIp, kNotIpv4, 4, false,
       [](kelvo_test::NetNamespace* ns, Rig* rig, bool yuyv) {
         auto config = NetworkConfig<sim::SimLaserConfig>();
         if (yuyv) {
           config.variant = 6;
           config.hardwareVersion = 0x1000;
         }
         rig->laser = ns->Run([&] { return sim::SimLaser::Create(config); });
       },
       [] { return std::make_unique<EthLaserInterface>(sim::kFactoryDeviceId.data()); }},
      {"USB stereo camera", false, 1, nullptr, kUsbIndex300, 3, true, [](kelvo_test::NetNamespace*, Rig* rig, bool yuyv) { AddUsbDevice(false, yuyv, rig); },
       [] { return std::make_unique<UsbInterface>(sim::kFactoryDeviceId.data()); }},
      {"USB laser device", true, 3, nullptr, kUsbIndex300, 1, true, [](kelvo_test::NetNamespace*, Rig* rig, bool yuyv) { AddUsbDevice(true, yuyv, rig); },
       [] { return std::make_unique<UsbLaserInterface>(sim::kFactoryDeviceId.data()); }},
  };
}

class ArgumentRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("karh0", "10.77.0.1/24", "kard0", "10.77.0.2/24", ns_.get()));
  }

  // Opens the kind at its simulated device (gray images) with the stream on
  // and one frame grabbed.
  void OpenStreaming(const Kind& kind, Rig* rig) {
    if (kind.usb) rig->usb = std::make_unique<kelvo_test::ScopedFakeUsb>();
    kind.simulate(ns_.get(), rig, false);
    ASSERT_TRUE(rig->camera || rig->laser || rig->usbCamera) << "no simulated device";
    rig->device = kind.create();
    ASSERT_EQ(rig->device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, kind.version, kind.addr), 0);
    ASSERT_EQ(rig->device->EnableStream(true), 0);
    ASSERT_EQ(rig->Grab(), 0);
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
};

// One refused call: what it is, the call, the error it must give.
struct Refusal {
  std::string what;
  std::function<int(IKelvoCamera* device, const Kind& kind)> call;
  int error;
};

// The InitDevice calls every kind refuses, and those of the kind's own
// address and DeviceVersion.
std::vector<Refusal> InitDeviceRefusals(const Kind& kind) {
  auto init = [](int width, int height, int format, bool detect) {
    return [=](IKelvoCamera* d, const Kind& k) { return d->InitDevice(width, height, format, detect ? 8 : k.version, k.addr); };
  };
  std::vector<Refusal> rows = {
      {"InitDevice address refused",
       [](IKelvoCamera* d, const Kind& k) { return d->InitDevice(kWidth, kHeight, OUTPUT_GRAY, k.version, k.refusedAddr); },
       ERRCODE_INVALIDARG},
      {"InitDevice width 0", init(0, kHeight, OUTPUT_GRAY, false), ERRCODE_INVALIDARG},
      {"InitDevice width -64", init(-64, kHeight, OUTPUT_GRAY, false), ERRCODE_INVALIDARG},
      {"InitDevice 65536 x 65536 BGR", init(65536, 65536, OUTPUT_BGR, false), ERRCODE_INVALIDARG},
      {"InitDevice width INT_MAX", init(INT_MAX, kHeight, OUTPUT_GRAY, false), ERRCODE_INVALIDARG},
      {"InitDevice format -1", init(kWidth, kHeight, -1, false), ERRCODE_INVALIDARG},
      {"InitDevice format 3", init(kWidth, kHeight, 3, false), ERRCODE_INVALIDARG},
      {"InitDevice format INT_MAX", init(kWidth, kHeight, INT_MAX, false), ERRCODE_INVALIDARG},
      {"InitDevice detecting, width 0", init(0, kHeight, OUTPUT_GRAY, true), ERRCODE_INVALIDARG},
      {"InitDevice detecting, width -64", init(-64, kHeight, OUTPUT_GRAY, true), ERRCODE_INVALIDARG},
      {"InitDevice detecting, format 99", init(kWidth, kHeight, 99, true), ERRCODE_INVALIDARG},
      {"InitDevice detecting, 65536 x 65536 BGR", init(65536, 65536, OUTPUT_BGR, true), ERRCODE_INVALIDARG},
  };
  if (kind.refusedVersion != 0) {
    rows.push_back({"InitDevice DeviceVersion refused",
                    [](IKelvoCamera* d, const Kind& k) {
                      return d->InitDevice(kWidth, kHeight, OUTPUT_GRAY, k.refusedVersion, k.addr);
                    },
                    ERRCODE_INVALIDARG});
  }
  return rows;
}

TEST_F(ArgumentRefusal, RefusedCallsLeaveTheDeviceStreamingAndSendNothing) {
  static const uint16_t kWords[2] = {1, 2};
  static char reply[64];
  static const uint8_t kMapData[kWidth * kHeight * 8] = {};
  static const uint16_t kTableData[16] = {};
  const std::vector<Refusal> more = {
      {"RegisterEventCallback on without a callback",
       [](IKelvoCamera* d, const Kind&) { return d->RegisterEventCallback(true, nullptr, nullptr); }, ERRCODE_POINTER},
      {"SetCamera null data", [](IKelvoCamera* d, const Kind&) { return d->SetCamera(32, nullptr, 2); }, ERRCODE_POINTER},
      {"SetCamera null data, flash length",
       [](IKelvoCamera* d, const Kind&) { return d->SetCamera(32, nullptr, 600); }, ERRCODE_POINTER},
      {"SetSensor null data", [](IKelvoCamera* d, const Kind&) { return d->SetSensor(1, 0, nullptr, 2); },
       ERRCODE_POINTER},
      {"SetSensor null data, longer than a packet",
       [](IKelvoCamera* d, const Kind&) { return d->SetSensor(1, 0, nullptr, 600); }, ERRCODE_POINTER},
      {"Configure null data", [](IKelvoCamera* d, const Kind&) { return d->Configure(nullptr, 4, reply, 8); },
       ERRCODE_POINTER},
      {"SetCameraReadBack null data without a reply",
       [](IKelvoCamera* d, const Kind&) { return d->SetCameraReadBack(30, nullptr, 4, nullptr, 0); }, ERRCODE_POINTER},
      {"WriteProductID null data", [](IKelvoCamera* d, const Kind&) { return d->WriteProductID(2, nullptr, 8); },
       ERRCODE_POINTER},
      {"SetCamera item -1", [](IKelvoCamera* d, const Kind&) { return d->SetCamera(-1, kWords, 2); },
       ERRCODE_INVALIDARG},
      {"ReadCamera item -1", [](IKelvoCamera* d, const Kind&) { return d->ReadCamera(-1, reply, 2); },
       ERRCODE_INVALIDARG},
      {"SetSensor item 17", [](IKelvoCamera* d, const Kind&) { return d->SetSensor(17, 0, kWords, 2); },
       ERRCODE_INVALIDARG},
      {"ReadSensor item -1", [](IKelvoCamera* d, const Kind&) { return d->ReadSensor(-1, 0, reply, 2); },
       ERRCODE_INVALIDARG},
      {"DownloadMap of 0 pixels",
       [](IKelvoCamera* d, const Kind&) {
         PixelMap left;
         left.width = 0;
         left.height = kHeight;
         left.data = kMapData;
         PixelMap right = left;
         right.width = kWidth;
         right.height = 0;
         return d->DownloadMap(&left, &right);
       },
       ERRCODE_INVALIDARG},
      {"DownloadLscTable of 0 values",
       [](IKelvoCamera* d, const Kind&) {
         LscTable table;
         table.count = 0;
         table.data = kTableData;
         return d->DownloadLscTable(&table, &table);
       },
       ERRCODE_INVALIDARG},
  };

  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    std::vector<Refusal> rows = InitDeviceRefusals(kind);
    rows.insert(rows.end(), more.begin(), more.end());
    auto rig = std::make_unique<Rig>();
    ASSERT_NO_FATAL_FAILURE(OpenStreaming(kind, rig.get()));
    for (const Refusal& row : rows) {
      SCOPED_TRACE(row.what);
      const std::vector<uint16_t> before = rig->Commands();
      EXPECT_EQ(row.call(rig->device.get(), kind), row.error);
      EXPECT_EQ(rig->Commands(), before) << "sent to the device";
      EXPECT_TRUE(rig->Capturing()) << "the stream was stopped";
      const int grabbed = rig->Grab();
      EXPECT_EQ(grabbed, 0) << "no frame after the refusal";
      if (grabbed != 0) {
        // The next rows start from a device that streams again.
        rig.reset();
        rig = std::make_unique<Rig>();
        ASSERT_NO_FATAL_FAILURE(OpenStreaming(kind, rig.get()));
      }
    }
    // Open with the stream off, InitDevice is refused the same way and the
    // stream stays off; the device still streams when asked.
    ASSERT_EQ(rig->device->EnableStream(false), 0);
    for (const Refusal& row : InitDeviceRefusals(kind)) {
      SCOPED_TRACE(row.what + ", stream off");
      const std::vector<uint16_t> before = rig->Commands();
      EXPECT_EQ(row.call(rig->device.get(), kind), row.error);
      EXPECT_EQ(rig->Commands(), before) << "sent to the device";
      EXPECT_FALSE(rig->Capturing()) << "the stream was started";
    }
    ASSERT_EQ(rig->device->EnableStream(true), 0);
    EXPECT_EQ(rig->Grab(), 0) << "no frame after the refusals";
    ASSERT_EQ(rig->device->EnableStream(false), 0);
  }
}

// The largest pool SetLaserDebugMode builds is taken; one frame more, or
// INT_MAX frames, are refused before anything is sent or built: the device
// stays in its mode and the stream runs on.
TEST_F(ArgumentRefusal, LaserDebugPoolIsBoundedAndTheBoundIsTaken) {
  constexpr int kBound = KelvoInterfaceImpl::kMaxLaserDebugBuffers;
  for (const Kind& kind : Kinds()) {
    if (!kind.laser) continue;
    SCOPED_TRACE(kind.name);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(OpenStreaming(kind, &rig));
    ASSERT_EQ(rig.device->SetLaserDebugMode(true, kBound, 0), 0);
    ASSERT_TRUE(rig.DeviceDebugMode());
    ASSERT_EQ(rig.Grab(), 0);
    // Refused, the switch to laser-only frames must not happen.
    for (int count : {kBound + 1, INT_MAX}) {
      SCOPED_TRACE(count);
      const std::vector<uint16_t> before = rig.Commands();
      // On a refusal missed the next count would be built whole: stop here.
      ASSERT_EQ(rig.device->SetLaserDebugMode(false, count, 0), ERRCODE_INVALIDARG);
      EXPECT_EQ(rig.Commands(), before) << "sent to the device";
      EXPECT_TRUE(rig.DeviceDebugMode());
      EXPECT_TRUE(rig.Capturing());
      Bytes left(kWidth * kHeight, 0xEE), right(kWidth * kHeight, 0xEE), block(kLaserBlock);
      FrameImages out{left.data(), right.data(), block.data()};
      ASSERT_EQ(rig.device->GrabImage(&out, nullptr, nullptr, kGrabTimeoutMs), 0);
      EXPECT_NE(left, Bytes(left.size(), 0xEE)) << "the frame came without its images";
    }
    ASSERT_EQ(rig.device->EnableStream(false), 0);
  }
}

// Detection can find a model whose samples cannot give the images asked for
// (raw images come from gray samples only, and another model of the kind has
// them, so the arguments pass): the call reports it rather than leaving a
// device that delivers nothing.
TEST_F(ArgumentRefusal, DetectedModelThatCannotMakeTheImageIsReported) {
  for (const Kind& kind : Kinds()) {
    if (kind.version == 0) continue;  // the Ethernet stereo camera detects nothing
    SCOPED_TRACE(kind.name);
    Rig rig;
    if (kind.usb) rig.usb = std::make_unique<kelvo_test::ScopedFakeUsb>();
    kind.simulate(ns_.get(), &rig, true);
    rig.device = kind.create();
    EXPECT_EQ(rig.device->InitDevice(kWidth, kHeight, OUTPUT_RAW, 8, kind.addr), ERRCODE_INVALIDARG);
    // The same model gives gray images.
    ASSERT_EQ(rig.device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, kind.addr), 0);
    ASSERT_EQ(rig.device->EnableStream(true), 0);
    EXPECT_EQ(rig.Grab(), 0);
    ASSERT_EQ(rig.device->EnableStream(false), 0);
  }
}

// Before any device is open (the USB bus has none, nothing answers at the
// Ethernet address), arguments are refused before a device is looked for.
TEST_F(ArgumentRefusal, UnopenedDevicesRefuseArgumentsBeforeLookingForADevice) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Rig rig;
    if (kind.usb) rig.usb = std::make_unique<kelvo_test::ScopedFakeUsb>();  // a bus without devices
    rig.device = kind.create();
    std::vector<Refusal> rows = InitDeviceRefusals(kind);
    rows.push_back({"RegisterEventCallback on without a callback",
                    [](IKelvoCamera* d, const Kind&) { return d->RegisterEventCallback(true, nullptr, nullptr); },
                    ERRCODE_POINTER});
    for (const Refusal& row : rows) {
      SCOPED_TRACE(row.what);
      EXPECT_EQ(row.call(rig.device.get(), kind), row.error);
    }
  }
}

}  // namespace
}  // namespace Kelvo
