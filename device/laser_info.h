// LaserInfo: the 52-byte information block a device sends in answer to
// COMMAND_GET_LASERINFO (172): its two sensor regions of interest, the laser
// debug flag, two information words, a variant word and the hardware version.
//
// The block is decoded from the bytes as the command path leaves them: every
// 16-bit word little-endian (the Ethernet stereo camera sends big-endian words
// that ReadReply has already swapped back). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/kelvo_interface_impl.h"

namespace Kelvo {

constexpr uint16_t COMMAND_GET_LASERINFO = 172;
constexpr size_t kLaserInfoBytes = 52;

// The block's words. Region ends are exclusive (width = end - start).
struct LaserInfo {
  uint16_t lx = 0;      // left region: first column          (offset 20)
  uint16_t lxEnd = 0;   // left region: column end            (22)
  uint16_t ly = 0;      // left region: first row             (24)
  uint16_t lyEnd = 0;   // left region: row end               (26)
  uint16_t rx = 0;      // right region: first column         (28)
  uint16_t rxEnd = 0;   // right region: column end           (30)
  uint16_t ry = 0;      // right region: first row            (32)
  uint16_t ryEnd = 0;   // right region: row end              (34)
  uint16_t debugMode = 0;        // non-zero: images travel beside the laser block (40)
  uint16_t infoWordA = 0;        // (42)
  uint16_t infoWordB = 0;        // (44)
  uint16_t variantWord = 0;      // 2: Ethernet laser variant (46)
  uint16_t hardwareVersion = 0;  // top nibble 1: stereo-only laser model (48)
  uint16_t reserved = 0;         // (50) not interpreted
};

// Decodes `len` bytes of a block (little-endian words). A block shorter than
// kLaserInfoBytes decodes as if the missing bytes were zero; bytes past it are
// ignored. block may be null when len is 0.
LaserInfo DecodeLaserInfo(const uint8_t* block, size_t len);

// The regions a device object takes from the block: the left region at
// (lx, ly), the right one at (rx, ry), both with the right region's size
// (rxEnd - rx, ryEnd - ry, which may be zero or negative).
void LaserInfoRegions(const LaserInfo& info, RoiRect* left, RoiRect* right);

// True when both regions have a positive size and lie inside an image of
// width x height pixels.
bool RegionsFitImage(const RoiRect& left, const RoiRect& right, int width, int height);

// DeviceVersion detection of the laser kinds (used only when the host asked
// for detection, DeviceVersion 8): USB 4 when the hardware version's top
// nibble is 1, else 3; Ethernet 7 for variant word 2, else 6 when the top
// nibble is 1, else 5.
int DetectUsbLaserVersion(uint16_t hardwareVersion);
int DetectEthLaserVersion(uint16_t variantWord, uint16_t hardwareVersion);

}  // namespace Kelvo
