// Fuzzes the decoding of the 52-byte device information block and what the
// device object does with it: the regions it yields are checked against the
// image, and wherever the device object would accept them, an image
// processor is made for them and converts a frame into host buffers of
// exactly the size it states, in both output layouts. The block arrives in a
// heap buffer of exactly its length (short replies included), as the Ethernet
// stereo camera's reader receives it (words swapped back) or as a laser
// device sends it.
// Input: byte 0 image width (1..256), byte 1 image height (1..128), byte 2
// DeviceVersion (0..8), byte 3 output format, byte 4 bit 0: words big-endian
// on the wire; then the block's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/kelvo_interface_impl.h"
#include "device/laser_info.h"
#include "imgproc/stereo_img_processor.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;

// The device object's check of a geometry and its regions.
class DeviceChecks : public KelvoInterfaceImpl {
 public:
  using KelvoInterfaceImpl::CheckImageConfig;
  using KelvoInterfaceImpl::MakeImageConfig;
};

int InputBytes(int inputFormat) { return inputFormat == PIXEL_YUYV ? 2 : 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int width = 1 + data[0];
  const int height = 1 + data[1] % 128;
  const int version = data[2] % 9;
  const int outputFormat = data[3] % 3;
  const bool bigEndianWire = (data[4] & 1) != 0;
  const size_t len = size - 5;
  std::unique_ptr<uint8_t[]> block(new uint8_t[len ? len : 1]);
  std::copy(data + 5, data + size, block.get());
  if (bigEndianWire) {
    for (size_t i = 0; i + 1 < len; i += 2) std::swap(block[i], block[i + 1]);
  }

  const LaserInfo info = DecodeLaserInfo(len ? block.get() : nullptr, len);
  if (DetectUsbLaserVersion(info.hardwareVersion) < 3 || DetectEthLaserVersion(info.variantWord, info.hardwareVersion) < 5)
    std::abort();
  RoiRect left;
  RoiRect right;
  LaserInfoRegions(info, &left, &right);
  if (left.width != right.width || left.height != right.height) std::abort();
  const bool fit = RegionsFitImage(left, right, width, height);
  const int check = DeviceChecks::CheckImageConfig(width, height, left, right, outputFormat, version);
  // Regions outside the image never pass the device object's check.
  if (!fit && check == ERRCODE_OK) std::abort();
  StereoImgConfig config;
  if (check != ERRCODE_OK ||
      !DeviceChecks::MakeImageConfig(width, height, left, right, outputFormat, version, &config)) {
    return 0;
  }
  int error = 0;
  const std::shared_ptr<StereoImgProcessor> processor = CreateStereoImgProcessor(config, &error);
  if (!processor) {
    if (error != ERRCODE_OUTOFMEMORY) std::abort();  // the check promised a processor
    return 0;
  }
  const size_t frameBytes = static_cast<size_t>(left.width) * left.height * InputBytes(config.input_format) * 2;
  if (processor->GetInputFrameBytes() != frameBytes) std::abort();
  std::unique_ptr<uint8_t[]> frame(new uint8_t[frameBytes]);
  for (size_t i = 0; i < frameBytes; ++i) frame[i] = static_cast<uint8_t>(i * 31 + (i >> 7));
  for (const bool roiMode : {true, false}) {
    const size_t imageBytes = processor->GetOutputImageBytes(roiMode);
    std::unique_ptr<uint8_t[]> l(new uint8_t[imageBytes]);
    std::unique_ptr<uint8_t[]> r(new uint8_t[imageBytes]);
    const StereoImagePtrs dst{l.get(), r.get()};
    if (processor->Process(frame.get(), frameBytes, &dst, roiMode) != ERRCODE_OK) std::abort();
  }
  return 0;
}
