// A host program that uses libkelvo.so only through the installed public
// headers, every one of them, with nothing but what the package gives (the
// calibration header brings OpenCV along): it creates a device object, reads
// the version and an error name, hands it a calibration made of OpenCV
// matrices, sets the log level and writes a log line, and deletes the object.
// Exit 0 when everything matched; the log line is checked by the caller in
// DRUNE_KELVO_LOG.txt of the current directory.
//
// KELVO_PACKAGE_VERSION: the version the package (CMake or pkg-config) claims.
#include <kelvo/kelvo_calibration.h>
#include <kelvo/kelvo_camera.h>
#include <kelvo/kelvo_errors.h>
#include <kelvo/kelvo_events.h>
#include <kelvo/kelvo_logger.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  using Drune::utilSystem::Logger;
  int failures = 0;
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "kelvo_host: %s\n", what.c_str());
      ++failures;
    }
  };

  IKelvoCamera* camera = CreateKelvoApi(KELVOAPI_ETHERNET);
  if (camera == nullptr) {
    std::fprintf(stderr, "kelvo_host: CreateKelvoApi(KELVOAPI_ETHERNET) gave null\n");
    return 1;
  }
  char version[16] = {};
  check(camera->GetVersion(version, sizeof(version)) == 0, "GetVersion failed");
  const std::string expected = std::string(KELVO_PACKAGE_VERSION) + ".";
  check(std::strncmp(version, expected.c_str(), expected.size()) == 0,
        std::string("library version ") + version + " is not package version " + KELVO_PACKAGE_VERSION);
  char name[24] = {};
  camera->GetErrorString(ERRCODE_NO_ACK, name);
  check(std::strcmp(name, "ERRCODE_NO_ACK") == 0, std::string("GetErrorString(ERRCODE_NO_ACK) gave ") + name);
  // A calibration the library takes (OpenCV's matrices, linked through the
  // package); a device object that is not open refuses it.
  CamIntrinsic side;
  side.cameraMatrix = (cv::Mat_<double>(3, 3) << 1000, 0, 640, 0, 1000, 360, 0, 0, 1);
  side.distCoeffs = cv::Mat::zeros(5, 1, CV_64F);
  StereoExtrinsic between;
  between.R = cv::Mat::eye(3, 3, CV_64F);
  between.T = (cv::Mat_<double>(3, 1) << -60, 0, 0);
  check(camera->WriteCalibrateParam(&side, &side, &between) != 0, "WriteCalibrateParam before InitDevice succeeded");
  delete camera;

  Logger::setLogLevel(Drune::utilSystem::LOG_WARN);
  check(Logger::getLogLevel() == Drune::utilSystem::LOG_WARN, "getLogLevel does not return the level set");
  Logger::writeLogMessage(Drune::utilSystem::LOG_WARN, "kelvo_host: written through the public logger");

  std::printf("kelvo_host: library %s, %s\n", version, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
