/*
 * Turns a device's laser block into typed fields and the values derived from them.
 * RequestLaserInfo sends the command, reads the reply and passes the received bytes to
 * DecodeLaserInfo. The region and version functions work only on the decoded words, so they need
 * no device and share no state.
 */
#include "device/laser_info.h"

#include <algorithm>
#include <cstring>

#include "utility/byte_order.h"
#include "utility/logger.h"

namespace Kelvo {

LaserInfo DecodeLaserInfo(const uint8_t* block, size_t len) {
  // The zeroed copy keeps every fixed offset below readable whatever len is: with len 48,
  // variantWord is still decoded and hardwareVersion reads 0.
  uint8_t bytes[kLaserInfoBytes] = {};
  if (block != nullptr) std::memcpy(bytes, block, std::min(len, kLaserInfoBytes));
  LaserInfo info;
  info.lx = LoadLe16(bytes + 20);
  info.lxEnd = LoadLe16(bytes + 22);
  info.ly = LoadLe16(bytes + 24);
  info.lyEnd = LoadLe16(bytes + 26);
  info.rx = LoadLe16(bytes + 28);
  info.rxEnd = LoadLe16(bytes + 30);
  info.ry = LoadLe16(bytes + 32);
  info.ryEnd = LoadLe16(bytes + 34);
  info.debugMode = LoadLe16(bytes + 40);
  info.infoWordA = LoadLe16(bytes + 42);
  info.infoWordB = LoadLe16(bytes + 44);
  info.variantWord = LoadLe16(bytes + 46);
  info.hardwareVersion = LoadLe16(bytes + 48);
  info.reserved = LoadLe16(bytes + 50);
  return info;
}

void LaserInfoRegions(const LaserInfo& info, RoiRect* left, RoiRect* right) {
  // The difference is signed: rx 700 with rxEnd 60 gives -640, which RegionsFitImage rejects.
  const int32_t width = static_cast<int32_t>(info.rxEnd) - static_cast<int32_t>(info.rx);
  const int32_t height = static_cast<int32_t>(info.ryEnd) - static_cast<int32_t>(info.ry);
  if (left != nullptr) *left = RoiRect{info.lx, info.ly, width, height};
  if (right != nullptr) *right = RoiRect{info.rx, info.ry, width, height};
}

bool RegionsFitImage(const RoiRect& left, const RoiRect& right, int width, int height) {
  auto fits = [&](const RoiRect& r) {
    // Sums are taken in 64 bits so a large x plus width cannot overflow. Touching the edge fits: x
    // 640 with width 640 passes in a 1280-wide image.
    return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 &&
           static_cast<int64_t>(r.x) + r.width <= width && static_cast<int64_t>(r.y) + r.height <= height;
  };
  return fits(left) && fits(right);
}

int KelvoInterfaceImpl::RequestLaserInfo(LaserInfo* info, int replyTimeoutMs, const LaserInfoFailureLogs& logs) {
  using Drune::utilSystem::Logger;
  using Drune::utilSystem::LogLevel;
  char block[kLaserInfoBytes] = {};
  int result = SendCommand(COMMAND_GET_LASERINFO, 0, nullptr, static_cast<int>(kLaserInfoBytes));
  if (result != 0) {
    if (Logger::getLogLevel() >= logs.requestLevel) Logger::writeLogMessage(LogLevel(logs.requestLevel), logs.request);
    return result;
  }
  size_t got = 0;
  // A shorter block is taken by design: the words that did not come read as 0.
  result = ReadReply(COMMAND_GET_LASERINFO, block, sizeof(block), &got, replyTimeoutMs, ReplyLength::kAtMost);
  // Returning here leaves *info as the caller had it; it is written only after both steps succeed.
  if (result != 0) {
    if (Logger::getLogLevel() >= logs.replyLevel) Logger::writeLogMessage(LogLevel(logs.replyLevel), logs.reply);
    return result;
  }
  *info = DecodeLaserInfo(reinterpret_cast<const uint8_t*>(block), std::min(got, sizeof(block)));
  return 0;
}

// For example, 0x1234 >> 12 is 1 and gives 4, while 0x2100 gives 3.
int DetectUsbLaserVersion(uint16_t hardwareVersion) { return (hardwareVersion >> 12) == 1 ? 4 : 3; }

int DetectEthLaserVersion(uint16_t variantWord, uint16_t hardwareVersion) {
  // Tested first, so variant word 2 wins even when the top nibble is 1.
  if (variantWord == 2) return 7;
  return (hardwareVersion >> 12) == 1 ? 6 : 5;
}

}  // namespace Kelvo
