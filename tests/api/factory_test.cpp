// The product as a host sees it: libkelvo.so, its factories and its exports.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "api/kelvo_camera.h"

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
