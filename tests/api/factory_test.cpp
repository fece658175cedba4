// The product as a host sees it: libkelvo.so, its factories and its exports.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/support/netns.h"

namespace {

TEST(KelvoFactory, UnknownKindsGiveNull) {
  for (const int type : {-1, 4, 5, 100, -100}) {
    EXPECT_EQ(CreateKelvoApi(static_cast<KELVOAPI_TYPE>(type)), nullptr) << type;
    EXPECT_EQ(CreateKelvoCapture(static_cast<KELVOAPI_TYPE>(type)), nullptr) << type;
  }
}

TEST(KelvoFactory, EveryKindGivesOneObjectSeenThroughBothInterfaces) {
  for (const KELVOAPI_TYPE type : {KELVOAPI_ETHERNET, KELVOAPI_USB, KELVOAPI_USB_LASER, KELVOAPI_ETH_LASER}) {
    IKelvoCamera* camera = CreateKelvoApi(type);
    ASSERT_NE(camera, nullptr) << type;
    IKelvoCapture* asCapture = camera;
    EXPECT_EQ(static_cast<void*>(asCapture), static_cast<void*>(camera));
    delete camera;
    IKelvoCapture* capture = CreateKelvoCapture(type);
    EXPECT_NE(capture, nullptr) << type;
    delete capture;
  }
}

// Each value makes its own kind of device object, through both factories.
// The object comes from libkelvo.so: its dynamic type is compared by name.
TEST(KelvoFactory, EachValueMakesItsKind) {
  const struct {
    KELVOAPI_TYPE type;
    const std::type_info& kind;
  } cases[] = {
      {KELVOAPI_ETHERNET, typeid(Kelvo::EthernetInterface)},
      {KELVOAPI_USB, typeid(Kelvo::UsbInterface)},
      {KELVOAPI_USB_LASER, typeid(Kelvo::UsbLaserInterface)},
      {KELVOAPI_ETH_LASER, typeid(Kelvo::EthLaserInterface)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<IKelvoCamera> camera(CreateKelvoApi(c.type));
    ASSERT_NE(camera, nullptr);
    EXPECT_STREQ(typeid(*camera).name(), c.kind.name());
    std::unique_ptr<IKelvoCapture> capture(CreateKelvoCapture(c.type));
    ASSERT_NE(capture, nullptr);
    EXPECT_STREQ(typeid(*capture).name(), c.kind.name());
  }
}

// A new device object carries the id F1 F2 F3 F4 F5 F6 F7 F8. The Ethernet
// kinds put it in every command frame: a simulated device that answers only
// to that id is opened by a new object. (The USB kinds send no id.)
TEST(KelvoFactory, NewEthernetObjectsSendTheDefaultId) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = kelvo_test::NetNamespace::Create();
  ASSERT_NE(ns, nullptr);
  ASSERT_TRUE(kelvo_test::CreateVethPair("kfh0", "10.77.0.1/24", "kfd0", "10.77.0.2/24", ns.get()));
  const std::array<uint8_t, 8> defaultId = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  for (const KELVOAPI_TYPE type : {KELVOAPI_ETHERNET, KELVOAPI_ETH_LASER}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Kelvo::sim::SimCamera> camera;
    std::unique_ptr<Kelvo::sim::SimLaser> laser;
    if (type == KELVOAPI_ETHERNET) {
      Kelvo::sim::SimCameraConfig config;
      config.deviceId = defaultId;
      config.hostIp = "10.77.0.1";
      camera = ns->Run([&] { return Kelvo::sim::SimCamera::Create(config); });
      ASSERT_NE(camera, nullptr);
    } else {
      Kelvo::sim::SimLaserConfig config;
      config.deviceId = defaultId;
      config.bindIp = "10.77.0.2";
      config.hostIp = "10.77.0.1";
      laser = ns->Run([&] { return Kelvo::sim::SimLaser::Create(config); });
      ASSERT_NE(laser, nullptr);
    }
    std::unique_ptr<IKelvoCamera> device(CreateKelvoApi(type));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->InitDevice(64, 32, OUTPUT_RAW, type == KELVOAPI_ETHERNET ? 0 : 5, "10.77.0.2"), 0);
    device.reset();
    if (camera) {
      EXPECT_GE(camera->CommandCount(172), 1u);  // the information request
      EXPECT_EQ(camera->IgnoredDatagrams(), 0u);
    } else {
      EXPECT_GE(laser->CommandCount(172), 1u);
      EXPECT_EQ(laser->IgnoredDatagrams(), 0u);
    }
  }
}

// Path of the loaded libkelvo.so: the object that defines CreateKelvoApi, or
// (when this program's own reference stands for the function) the one found
// among the objects of this process.
std::string LoadedLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&CreateKelvoApi), &info) != 0 && info.dli_fname != nullptr &&
      std::string(info.dli_fname).find("libkelvo.so") != std::string::npos) {
    return info.dli_fname;
  }
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* out) {
        const std::string name = object->dlpi_name ? object->dlpi_name : "";
        if (name.find("libkelvo.so") == std::string::npos) return 0;
        *static_cast<std::string*>(out) = name;
        return 1;
      },
      &path);
  return path;
}

TEST(KelvoLibrary, ExportsOnlyTheFactoriesAndTheLogger) {
  const std::string path = LoadedLibraryPath();
  ASSERT_FALSE(path.empty()) << "libkelvo.so is not loaded";

  const std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0) << command;

  const std::set<std::string> expected = {
      "CreateKelvoApi",
      "CreateKelvoCapture",
      "_ZN5Drune10utilSystem6Logger11setLogLevelENS0_8LogLevelE",
      "_ZN5Drune10utilSystem6Logger11getLogLevelEv",
      "_ZN5Drune10utilSystem6Logger15writeLogMessageENS0_8LogLevelEPKc",
  };
  EXPECT_EQ(names, expected);
}

}  // namespace
