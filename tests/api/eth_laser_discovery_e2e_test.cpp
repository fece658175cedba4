// Discovery of Ethernet laser devices and their flash pages, end to end through
// the public interface of libkelvo.so only, against simulated devices over
// real sockets. Each device lives in a network namespace of its own on a
// subnet of its own (10.77.1.0/24, 10.77.2.0/24, ...), joined to this
// process's private namespace by a veth pair: every such pair is one network
// adapter of the host, and broadcasts stay on these subnets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/sim/udp_peer.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Kelvo::sim::SimCamera;
using Kelvo::sim::SimCameraConfig;
using Kelvo::sim::SimCommand;
using Kelvo::sim::SimLaser;
using Kelvo::sim::SimLaserConfig;

constexpr uint16_t kStopCapture = 17;
constexpr uint16_t kSearchDevice = 25;
constexpr int kMaxDevices = 64;  // what the public header promises at most
constexpr uint8_t kOpenAddress[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kNoMac[6] = {};

struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};
using Camera = std::unique_ptr<IKelvoCamera, CameraDeleter>;

// One network adapter of this process, as the discovery record reports it.
struct HostAdapter {
  int32_t index = 0;
  uint32_t ip = 0;  // host byte order
  std::array<uint8_t, 6> mac{};
};

HostAdapter ReadAdapter(const char* name, const char* ip) {
  HostAdapter adapter;
  adapter.index = static_cast<int32_t>(if_nametoindex(name));
  in_addr addr{};
  inet_pton(AF_INET, ip, &addr);
  adapter.ip = ntohl(addr.s_addr);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0) std::memcpy(adapter.mac.data(), request.ifr_hwaddr.sa_data, 6);
  if (fd >= 0) close(fd);
  return adapter;
}

// The list SearchDevices fills, read back field by field.
struct Found {
  Bytes info8_0, info8_1, info4_0, info4_1, info6_0, info6_1, info8_2;
  HostAdapter adapter;
  Bytes adapterReserved;
};

std::vector<Found> ReadList(const std::vector<uint8_t>& list) {
  int32_t count = 0;
  std::memcpy(&count, list.data(), sizeof(count));
  std::vector<Found> found;
  for (int32_t i = 0; i < count && i < kMaxDevices; ++i) {
    DeviceEthernetInfo_t r;
    std::memcpy(&r, list.data() + 4 + 60 * static_cast<size_t>(i), sizeof(r));
    Found f;
    f.info8_0.assign(r.info8_0, r.info8_0 + 8);
    f.info8_1.assign(r.info8_1, r.info8_1 + 8);
    f.info4_0.assign(r.info4_0, r.info4_0 + 4);
    f.info4_1.assign(r.info4_1, r.info4_1 + 4);
    f.info6_0.assign(r.info6_0, r.info6_0 + 6);
    f.info6_1.assign(r.info6_1, r.info6_1 + 6);
    f.info8_2.assign(r.info8_2, r.info8_2 + 8);
    f.adapter.index = static_cast<int32_t>(Kelvo::LoadLe32(r.adapter));
    f.adapter.ip = Kelvo::LoadLe32(r.adapter + 4);
    std::memcpy(f.adapter.mac.data(), r.adapter + 8, 6);
    f.adapterReserved.assign(r.adapter + 14, r.adapter + 16);
    found.push_back(std::move(f));
  }
  return found;
}

const Found* FindById(const std::vector<Found>& found, const std::array<uint8_t, 8>& id) {
  for (const Found& f : found) {
    if (std::equal(id.begin(), id.end(), f.info8_0.begin())) return &f;
  }
  return nullptr;
}

Bytes Range(uint8_t first, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// The commands of one code a simulated device received.
std::vector<SimCommand> CommandsOf(const std::vector<SimCommand>& all, uint16_t code) {
  std::vector<SimCommand> out;
  for (const SimCommand& c : all) {
    if (c.code == code) out.push_back(c);
  }
  return out;
}

class EthLaserDiscoveryE2E : public ::testing::Test {
 protected:
  void SetUp() override { KELVO_REQUIRE_PRIVATE_NETWORK(); }

  // Subnet n (1, 2, ...): this process's adapter "kvs<n>" at 10.77.<n>.1, a
  // device namespace holding 10.77.<n>.2: a new one, or `device` when given
  // (a device on several subnets).
  kelvo_test::NetNamespace* AddSubnet(int n, kelvo_test::NetNamespace* device = nullptr) {
    if (device == nullptr) {
      auto ns = kelvo_test::NetNamespace::Create();
      EXPECT_NE(ns, nullptr);
      if (!ns) return nullptr;
      namespaces_.push_back(std::move(ns));
      device = namespaces_.back().get();
    }
    const std::string subnet = "10.77." + std::to_string(n) + ".";
    const bool linked = kelvo_test::CreateVethPair("kvs" + std::to_string(n), subnet + "1/24",
                                                   "kds" + std::to_string(n), subnet + "2/24", device);
    EXPECT_TRUE(linked);
    return linked ? device : nullptr;
  }

  // A laser device listening on every address of its namespace, so that
  // broadcasts reach it.
  static std::unique_ptr<SimLaser> StartLaser(kelvo_test::NetNamespace* ns, const SimLaserConfig& config) {
    return ns->Run([&] { return SimLaser::Create(config); });
  }

  // One laser device with the factory id, alone on subnet 1.
  std::unique_ptr<SimLaser> StartOneLaser() {
    kelvo_test::NetNamespace* net = AddSubnet(1);
    return net != nullptr ? StartLaser(net, SimLaserConfig{}) : nullptr;
  }

  // An open device object still talks with its device: it reads the factory
  // id back.
  static void ExpectAnswering(IKelvoCamera* camera) {
    uint8_t id[8] = {};
    ASSERT_EQ(camera->ReadProductID(4, reinterpret_cast<char*>(id), 8), 0);
    EXPECT_THAT(id, ::testing::ElementsAre(0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8));
  }

  static std::vector<uint8_t> EmptyList() { return std::vector<uint8_t>(4 + 60 * kMaxDevices, 0xEE); }

  // A new, unopened laser device object.
  static Camera NewLaser() { return Camera(CreateKelvoApi(KELVOAPI_ETH_LASER)); }

  // What one search through `camera` found (nothing after a failed
  // expectation).
  static std::vector<Found> Search(IKelvoCamera* camera, const uint8_t* ip4 = kOpenAddress,
                                   const uint8_t* mac6 = kNoMac) {
    auto list = EmptyList();
    const int result = camera != nullptr ? camera->SearchDevices(ip4, mac6, list.data()) : ERRCODE_POINTER;
    EXPECT_EQ(result, 0);
    return result == 0 ? ReadList(list) : std::vector<Found>();
  }

  std::vector<std::unique_ptr<kelvo_test::NetNamespace>> namespaces_;
};

TEST_F(EthLaserDiscoveryE2E, DevicesOnTwoSubnetsAreFoundEachWithItsAdapter) {
  kelvo_test::NetNamespace* first = AddSubnet(1);
  kelvo_test::NetNamespace* second = AddSubnet(2);
  ASSERT_TRUE(first && second);
  SimLaserConfig a;  // the factory id, and its default record
  SimLaserConfig b;
  b.deviceId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  b.discoveryRecord = Range(0x40, 44);
  for (int i = 0; i < 8; ++i) b.discoveryRecord[static_cast<size_t>(i)] = b.deviceId[static_cast<size_t>(i)];
  auto deviceA = StartLaser(first, a);
  auto deviceB = StartLaser(second, b);
  ASSERT_TRUE(deviceA && deviceB);
  const HostAdapter adapterA = ReadAdapter("kvs1", "10.77.1.1");
  const HostAdapter adapterB = ReadAdapter("kvs2", "10.77.2.1");

  Camera camera = NewLaser();
  const std::vector<Found> found = Search(camera.get());
  ASSERT_EQ(found.size(), 2u);

  const Found* foundA = FindById(found, a.deviceId);
  const Found* foundB = FindById(found, b.deviceId);
  ASSERT_TRUE(foundA && foundB);
  for (const auto& [device, adapter] : {std::pair{foundA, adapterA}, std::pair{foundB, adapterB}}) {
    EXPECT_EQ(device->adapter.index, adapter.index);
    EXPECT_EQ(device->adapter.ip, adapter.ip);
    EXPECT_EQ(device->adapter.mac, adapter.mac);
    EXPECT_EQ(device->adapterReserved, Bytes(2, 0));
  }
  // The record as the device sent it (its bytes 0..43), field by field.
  const Bytes& r = b.discoveryRecord;
  EXPECT_EQ(foundB->info8_1, Bytes(r.begin() + 8, r.begin() + 16));
  EXPECT_EQ(foundB->info4_0, Bytes(r.begin() + 16, r.begin() + 20));
  EXPECT_EQ(foundB->info4_1, Bytes(r.begin() + 20, r.begin() + 24));
  EXPECT_EQ(foundB->info6_0, Bytes(r.begin() + 24, r.begin() + 30));
  EXPECT_EQ(foundB->info6_1, Bytes(r.begin() + 30, r.begin() + 36));
  EXPECT_EQ(foundB->info8_2, Bytes(r.begin() + 36, r.begin() + 44));

  // Each device was asked to answer its own subnet's adapter.
  for (const auto& [device, adapter] : {std::pair{deviceA.get(), adapterA}, std::pair{deviceB.get(), adapterB}}) {
    const auto searches = CommandsOf(device->Commands(), kSearchDevice);
    ASSERT_EQ(searches.size(), 1u);
    ASSERT_EQ(searches[0].data.size(), 10u);
    EXPECT_EQ(Kelvo::LoadLe32(searches[0].data.data()), adapter.ip);
    EXPECT_TRUE(std::equal(adapter.mac.begin(), adapter.mac.end(), searches[0].data.begin() + 4));
  }
  // The stop went out first, by broadcast, under the searching object's id
  // (the factory id, which only the first device has).
  const auto commandsA = deviceA->Commands();
  ASSERT_EQ(commandsA.size(), 2u);
  EXPECT_EQ(commandsA[0].code, kStopCapture);
  // The object is not open afterwards.
  EXPECT_EQ(camera->GetCaptureSession(), nullptr);
}

TEST_F(EthLaserDiscoveryE2E, ADeviceReachedThroughTwoAdaptersIsListedOncePerAdapter) {
  kelvo_test::NetNamespace* net = AddSubnet(1);
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(AddSubnet(2, net), net);
  SimLaserConfig config;
  config.discoveryRecord = Range(0x80, 44);
  auto device = StartLaser(net, config);
  ASSERT_NE(device, nullptr);

  const std::vector<Found> found = Search(NewLaser().get());
  ASSERT_EQ(found.size(), 2u);
  // The device answered each request at the adapter that request named.
  const auto searches = CommandsOf(device->Commands(), kSearchDevice);
  ASSERT_EQ(searches.size(), 2u);
  std::vector<HostAdapter> adapters = {ReadAdapter("kvs1", "10.77.1.1"), ReadAdapter("kvs2", "10.77.2.1")};
  for (const HostAdapter& adapter : adapters) {
    const auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.adapter.ip == adapter.ip; });
    ASSERT_NE(it, found.end()) << std::hex << adapter.ip;
    EXPECT_EQ(it->adapter.index, adapter.index);
    EXPECT_EQ(it->adapter.mac, adapter.mac);
  }
  // The two records differ only in the adapter.
  auto deviceBytes = [](const Found& f) {
    Bytes all;
    for (const Bytes* part : {&f.info4_0, &f.info4_1, &f.info6_0, &f.info6_1, &f.info8_0, &f.info8_1, &f.info8_2}) {
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  };
  EXPECT_EQ(deviceBytes(found[0]), deviceBytes(found[1]));
  EXPECT_EQ(found[0].info8_0, Range(0x80, 8));
}

TEST_F(EthLaserDiscoveryE2E, WhileAnotherDeviceIsOpenASearchFailsAndLeavesItWorking) {
  auto device = StartOneLaser();
  ASSERT_NE(device, nullptr);
  Camera open = NewLaser();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->InitDevice(64, 32, OUTPUT_GRAY, 5, "10.77.1.2"), 0);

  // The process's control port belongs to the open device.
  Camera searching = NewLaser();
  ASSERT_TRUE(searching);
  auto list = EmptyList();
  const size_t commandsBefore = device->Commands().size();
  EXPECT_EQ(searching->SearchDevices(kOpenAddress, kNoMac, list.data()), ERRCODE_FAILED);
  EXPECT_EQ(list[0], 0xEE);
  EXPECT_EQ(searching->GetCaptureSession(), nullptr);
  EXPECT_EQ(device->Commands().size(), commandsBefore);  // neither the stop nor the request went out

  ExpectAnswering(open.get());
  // Once it is closed, the search runs.
  open.reset();
  EXPECT_EQ(Search(searching.get()).size(), 1u);
}

TEST_F(EthLaserDiscoveryE2E, NoDeviceGivesAnEmptyListInBoundedTime) {
  ASSERT_NE(AddSubnet(1), nullptr);
  ASSERT_NE(AddSubnet(2), nullptr);
  Camera camera = NewLaser();
  ASSERT_TRUE(camera);
  auto list = EmptyList();
  const auto start = Clock::now();
  ASSERT_EQ(camera->SearchDevices(kOpenAddress, kNoMac, list.data()), 0);
  const auto took = Clock::now() - start;
  int32_t count = -1;
  std::memcpy(&count, list.data(), sizeof(count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list[4], 0xEE);  // nothing written beyond the count
  // The stop's acknowledgement wait and the reply window: about two seconds.
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(EthLaserDiscoveryE2E, ReplyOfADeviceThatIsNoLaserDeviceIsIgnored) {
  kelvo_test::NetNamespace* laserNet = AddSubnet(1);
  kelvo_test::NetNamespace* cameraNet = AddSubnet(3);
  ASSERT_TRUE(laserNet && cameraNet);
  auto laser = StartLaser(laserNet, SimLaserConfig{});
  ASSERT_NE(laser, nullptr);
  // A stereo camera answers the request with a data reply of its own layout,
  // long enough to be taken for a record.
  SimCameraConfig config;
  config.keyedDatagrams = true;
  auto camera = cameraNet->Run([&] { return SimCamera::Create(config); });
  ASSERT_NE(camera, nullptr);
  SimCamera* raw = camera.get();
  camera->SetCommandObserver([raw](const SimCommand& command) {
    if (command.code == kSearchDevice) raw->SendReply(Kelvo::sim::kReplyData, Range(0x60, 44));
  });

  const std::vector<Found> found = Search(NewLaser().get());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(FindById(found, SimLaserConfig{}.deviceId), nullptr);
  // The camera did answer.
  EXPECT_EQ(camera->CommandCount(kSearchDevice), 1u);
  EXPECT_GE(camera->ControlDatagramsSent(), 1u);
}

TEST_F(EthLaserDiscoveryE2E, WithALocalAddressOnlyThatAdapterIsSearchedAndTheRequestIsNotPatched) {
  kelvo_test::NetNamespace* first = AddSubnet(1);
  kelvo_test::NetNamespace* second = AddSubnet(2);
  ASSERT_TRUE(first && second);
  auto deviceA = StartLaser(first, SimLaserConfig{});
  SimLaserConfig b;
  b.deviceId = {1, 2, 3, 4, 5, 6, 7, 8};
  auto deviceB = StartLaser(second, b);
  ASSERT_TRUE(deviceA && deviceB);
  const HostAdapter adapterA = ReadAdapter("kvs1", "10.77.1.1");

  Camera camera = NewLaser();
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->SetLocalIpAddress("10.77.1.1"), 0);
  const std::vector<Found> found = Search(camera.get());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].adapter.ip, adapterA.ip);
  EXPECT_EQ(found[0].adapter.index, adapterA.index);
  const auto searches = CommandsOf(deviceA->Commands(), kSearchDevice);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_THAT(searches[0].data, ::testing::ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(deviceB->CommandCount(kSearchDevice), 0u);
}

TEST_F(EthLaserDiscoveryE2E, AGivenAddressGoesOutUnchangedOnEveryAdapter) {
  kelvo_test::NetNamespace* first = AddSubnet(1);
  kelvo_test::NetNamespace* second = AddSubnet(2);
  ASSERT_TRUE(first && second);
  auto deviceA = StartLaser(first, SimLaserConfig{});
  auto deviceB = StartLaser(second, SimLaserConfig{});
  ASSERT_TRUE(deviceA && deviceB);
  // 10.77.1.1 (its 32-bit value, little-endian) and a hardware address of the host's choosing.
  const uint8_t ip4[4] = {0x01, 0x01, 0x4D, 0x0A};
  const uint8_t mac6[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  const std::vector<Found> found = Search(NewLaser().get(), ip4, mac6);
  for (SimLaser* device : {deviceA.get(), deviceB.get()}) {
    const auto searches = CommandsOf(device->Commands(), kSearchDevice);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_THAT(searches[0].data, ::testing::ElementsAre(0x01, 0x01, 0x4D, 0x0A, 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30));
  }
  // Both answer to 10.77.1.1; only the device on that subnet can reach it.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].adapter.ip, ReadAdapter("kvs1", "10.77.1.1").ip);
}

TEST_F(EthLaserDiscoveryE2E, SearchLeavesTheObjectToBeOpenedAndAnOpenObjectRefusesToSearch) {
  auto device = StartOneLaser();
  ASSERT_NE(device, nullptr);
  Camera camera = NewLaser();
  ASSERT_EQ(Search(camera.get()).size(), 1u);

  ASSERT_EQ(camera->InitDevice(64, 32, OUTPUT_GRAY, 5, "10.77.1.2"), 0);
  auto list = EmptyList();
  EXPECT_EQ(camera->SearchDevices(kOpenAddress, kNoMac, list.data()), ERRCODE_EXCEPTION);
  EXPECT_EQ(CommandsOf(device->Commands(), kSearchDevice).size(), 1u);
  // The open device goes on answering.
  ExpectAnswering(camera.get());
}

// The laser device's acknowledgement of `code`, with the factory id in front.
Bytes LaserAck(uint16_t code) {
  Bytes d = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 'S', 'B', 5, 0};
  d.resize(8 + 18, 0);
  d.push_back(static_cast<uint8_t>(code));
  d.push_back(static_cast<uint8_t>(code >> 8));
  d.resize(d.size() + 2 + 10, 0);
  Kelvo::StoreBe16(d.data() + d.size() - 6, 64);
  return d;
}

TEST_F(EthLaserDiscoveryE2E, ASenderThatKeepsAcknowledgingTheStopCannotHoldTheSearch) {
  kelvo_test::NetNamespace* net = AddSubnet(1);
  ASSERT_NE(net, nullptr);
  auto peer = net->Run([] { return kelvo_sim::UdpPeer::Bind("0.0.0.0", 6789); });
  ASSERT_NE(peer, nullptr);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    // Answers the stop, then goes on acknowledging it every 10 ms for 20 s.
    const auto stop = peer->Receive(10000);
    if (!stop) return;
    const Bytes ack = LaserAck(kStopCapture);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done && Clock::now() < end) {
      peer->SendTo(stop->from_ip, stop->from_port, ack);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = Clock::now();
  Search(NewLaser().get());
  const auto took = Clock::now() - start;
  done = true;
  flood.join();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(EthLaserDiscoveryE2E, PagesWrittenThroughTheLibraryReadBackByteExact) {
  kelvo_test::NetNamespace* net = AddSubnet(1);
  ASSERT_NE(net, nullptr);
  SimLaserConfig config;
  config.hostIp = "10.77.1.1";
  auto device = StartLaser(net, config);
  ASSERT_NE(device, nullptr);
  Camera camera = NewLaser();
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->InitDevice(64, 32, OUTPUT_GRAY, 5, "10.77.1.2"), 0);
  Bytes page(4096);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  ASSERT_EQ(camera->WritePageData(4096, reinterpret_cast<const char*>(page.data()), 4096), 0);
  EXPECT_EQ(device->Flash(4096, 4096), page);
  Bytes got(4096, 0);
  ASSERT_EQ(camera->ReadPageData(4096, reinterpret_cast<char*>(got.data()), 4096), 0);
  EXPECT_EQ(got, page);
}

}  // namespace
