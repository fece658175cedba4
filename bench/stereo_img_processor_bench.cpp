// Stereo image processor per conversion at 1280 x 720 per eye, each beside
// the shortest plain OpenCV call sequence that gives the same images.
// OpenCV runs single-threaded here (cv::setNumThreads(1)), so that its
// thread pool on a shared machine does not decide the figures.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/kelvo_errors.h"
#include "imgproc/stereo_img_processor.h"

namespace Kelvo {
namespace {

// Tiles divides the image into 16 x 8 blocks with integer division, so the width has to stay a
// multiple of 16 and the height a multiple of 8. 1280 x 720 gives 80 tiles across and 90 bands
// down.
constexpr int kW = 1280;
constexpr int kH = 720;

// Memory for one benchmark run. The cv::Mat headers built in the sequences point into these
// vectors without owning them, so the vectors must not be resized while a sequence runs.
struct Buffers {
  std::vector<uint8_t> frame;
  std::vector<uint8_t> left;
  std::vector<uint8_t> right;
  cv::Mat planes;  // work planes of the hand-written sequences (2 x kH rows)
};

using Baseline = std::function<void(Buffers&)>;

// One row of the benchmark table. layout, input and output go into the processor's configuration,
// while input, output and full_image_roi also set the buffer sizes, so both sides of a pair work
// on equal memory.
struct Conversion {
  std::string name;
  int layout;
  int input;
  int output;
  bool full_image_roi;  // outputs are 1280 x 960 images, the 1280 x 720 region at row 120
  Baseline baseline;
};

// Bytes per pixel of one eye. Any format not named here counts as one byte.
int InputBytes(int format) {
  return format == PIXEL_BGR24 ? 3 : (format == PIXEL_YUYV || format == PIXEL_SHORT_BAYER) ? 2 : 1;
}

constexpr int kFullH = 960;
constexpr int kRoiY = 120;

// Wraps the output bytes in a header and copies nothing. In the full-image case the header starts
// at row 120, which for BGR is byte 120 * 1280 * 3 = 460800, and ends before row 840 of 960. The
// size of the vector is not checked, so ch has to match what MakeBuffers allocated.
cv::Mat Out(std::vector<uint8_t>& out, int ch, bool fullImageRoi) {
  if (!fullImageRoi) return cv::Mat(kH, kW, CV_8UC(ch), out.data());
  return cv::Mat(kFullH, kW, CV_8UC(ch), out.data())(cv::Rect(0, kRoiY, kW, kH));
}

// Hand-written sequences.
Baseline SideBySide(int inputType, int code, int ch, bool fullImageRoi = false) {
  // Captures by value, because the returned function runs long after the factory's arguments are
  // gone.
  return [=](Buffers& b) {
    const size_t plane = static_cast<size_t>(kW) * kH * CV_ELEM_SIZE(inputType);
    // The right eye follows the left as a whole image; with one byte per pixel it starts at byte
    // 921600.
    cv::Mat l(kH, kW, inputType, b.frame.data()), r(kH, kW, inputType, b.frame.data() + plane);
    cv::Mat ol = Out(b.left, ch, fullImageRoi), orr = Out(b.right, ch, fullImageRoi);
    // A negative code means no colour conversion, here and in the other sequences.
    if (code < 0) {
      l.copyTo(ol);
      r.copyTo(orr);
    } else if (code == cv::COLOR_BayerGR2BGR_EA && fullImageRoi) {
      // planes starts with 1440 rows, so the first pass reallocates it to 720 x 1280 BGR and later
      // passes reuse that. Both eyes share it, so the left result must be copied out before the
      // right eye is converted.
      cv::cvtColor(l, b.planes, code);  // the edge-aware demosaic needs a packed destination
      b.planes.copyTo(ol);
      cv::cvtColor(r, b.planes, code);
      b.planes.copyTo(orr);
    } else {
      // The destination headers already have the size and type of the result, so cvtColor writes
      // into the output vectors. With a different ch it would allocate new memory and leave the
      // vectors untouched.
      cv::cvtColor(l, ol, code);
      cv::cvtColor(r, orr, code);
    }
  };
}

// Alternating units: split straight into the outputs (copy) or into two
// planes that are then converted.
Baseline Alternate(int unitType, int unitsPerRow, int planeType, int code, int ch) {
  // Treats each left/right unit pair as one two-channel element, so cv::split separates the eyes.
  // unitsPerRow times the unit size must equal one eye's row in bytes: pairs of 8-bit pixels are
  // 640 units of 2 bytes, which is 1280.
  return [=](Buffers& b) {
    cv::Mat frame(kH, unitsPerRow, CV_MAKETYPE(unitType, 2), b.frame.data());
    if (code < 0) {
      cv::Mat outs[2] = {cv::Mat(kH, unitsPerRow, unitType, b.left.data()),
                         cv::Mat(kH, unitsPerRow, unitType, b.right.data())};
      cv::split(frame, outs);
      return;
    }
    const size_t plane = static_cast<size_t>(kW) * kH * CV_ELEM_SIZE(planeType);
    // The split writes units and the conversion below reads the same bytes as pixels of planeType,
    // so no copy lies between the two steps.
    cv::Mat outs[2] = {cv::Mat(kH, unitsPerRow, unitType, b.planes.data),
                       cv::Mat(kH, unitsPerRow, unitType, b.planes.data + plane)};
    cv::split(frame, outs);
    cv::cvtColor(cv::Mat(kH, kW, planeType, b.planes.data), Out(b.left, ch, false), code);
    cv::cvtColor(cv::Mat(kH, kW, planeType, b.planes.data + plane), Out(b.right, ch, false), code);
  };
}

// First byte of alternating 2-byte units, straight into 8-bit planes.
Baseline FirstBytes(int code, int ch) {
  return [=](Buffers& b) {
    cv::Mat pairs(kH, kW, CV_8UC4, b.frame.data());
    // Each four-channel element holds two left bytes, then two right bytes. Source channel 0 goes
    // to output 0 and channel 2 to output 1, counted across both output planes; channels 1 and 3
    // are dropped. For YUYV the kept byte is the luma.
    const int fromTo[] = {0, 0, 2, 1};
    if (code < 0) {
      cv::Mat outs[2] = {Out(b.left, 1, false), Out(b.right, 1, false)};
      cv::mixChannels(&pairs, 1, outs, 2, fromTo, 2);
      return;
    }
    cv::Mat outs[2] = {cv::Mat(kH, kW, CV_8UC1, b.planes.data),
                       cv::Mat(kH, kW, CV_8UC1, b.planes.data + static_cast<size_t>(kW) * kH)};
    cv::mixChannels(&pairs, 1, outs, 2, fromTo, 2);
    cv::cvtColor(outs[0], Out(b.left, ch, false), code);
    cv::cvtColor(outs[1], Out(b.right, ch, false), code);
  };
}

// 16 x 8 tiles of 2-byte units: one SIMD cv::split of the whole frame into
// two tile-ordered planes, then each 32-byte tile row copied to its place,
// then convert.
Baseline Tiles(int code, int ch, bool firstByte) {
  return [=](Buffers& b) {
    const size_t plane = static_cast<size_t>(kW) * kH * 2;
    // Allocated once per thread and reused by later passes, with one row per eye. The size can be
    // fixed because plane is the same for every tiled conversion.
    static thread_local cv::Mat tileOrder(2, static_cast<int>(plane), CV_8UC1);
    cv::Mat frame(kH, kW, CV_16UC2, b.frame.data());
    cv::Mat split[2] = {cv::Mat(kH, kW, CV_16UC1, tileOrder.ptr(0)), cv::Mat(kH, kW, CV_16UC1, tileOrder.ptr(1))};
    cv::split(frame, split);
    uint8_t* planes = b.planes.data;
    const int tiles = kW / 16;
    for (int eye = 0; eye < 2; ++eye) {
      const uint8_t* run = tileOrder.ptr(eye);
      uint8_t* base = planes + eye * plane;
      // The source is read strictly in sequence, 32 bytes at a time, and only the destination
      // jumps. For band 0, tile 1, row 2 the source offset is (8 + 2) * 32 = 320 and the
      // destination offset is (2 * 1280 + 16) * 2 = 5152.
      for (int band = 0; band < kH / 8; ++band)
        for (int t = 0; t < tiles; ++t)
          for (int j = 0; j < 8; ++j, run += 32) std::memcpy(base + ((band * 8 + j) * kW + t * 16) * 2, run, 32);
    }
    cv::Mat l(kH, kW, CV_8UC2, planes), r(kH, kW, CV_8UC2, planes + plane);
    if (!firstByte) {
      cv::cvtColor(l, Out(b.left, ch, false), code);
      cv::cvtColor(r, Out(b.right, ch, false), code);
      return;
    }
    cv::Mat ol = Out(b.left, 1, false), orr = Out(b.right, 1, false);
    if (code < 0) {
      cv::extractChannel(l, ol, 0);
      cv::extractChannel(r, orr, 0);
      return;
    }
    // One plane serves both eyes, so the left eye has to be converted before the right one is
    // extracted.
    static thread_local cv::Mat bayer(kH, kW, CV_8UC1);
    cv::extractChannel(l, bayer, 0);
    cv::cvtColor(bayer, Out(b.left, ch, false), code);
    cv::extractChannel(r, bayer, 0);
    cv::cvtColor(bayer, Out(b.right, ch, false), code);
  };
}

const int kEA = cv::COLOR_BayerGR2BGR_EA;

// Each baseline must produce the output its row names, with ch 3 for OUTPUT_BGR and 1 otherwise,
// since the buffers are sized from the row and not from the baseline.
std::vector<Conversion> Conversions() {
  return {
      {"SideBySide_BayerGR8_Gray", REORDER_NONE, PIXEL_BAYER_GR8, OUTPUT_GRAY, false,
       SideBySide(CV_8UC1, cv::COLOR_BayerGR2GRAY, 1)},
      {"SideBySide_BayerGR8_Raw", REORDER_NONE, PIXEL_BAYER_GR8, OUTPUT_RAW, false, SideBySide(CV_8UC1, -1, 1)},
      {"SideBySide_BayerGR8_Bgr", REORDER_NONE, PIXEL_BAYER_GR8, OUTPUT_BGR, false, SideBySide(CV_8UC1, kEA, 3)},
      {"SideBySide_BayerGR8_Bgr_FullImageRoi", REORDER_NONE, PIXEL_BAYER_GR8, OUTPUT_BGR, true,
       SideBySide(CV_8UC1, kEA, 3, true)},
      {"SideBySide_Mono8_Gray", REORDER_NONE, PIXEL_MONO8, OUTPUT_GRAY, false, SideBySide(CV_8UC1, -1, 1)},
      {"SideBySide_Mono8_Bgr", REORDER_NONE, PIXEL_MONO8, OUTPUT_BGR, false,
       SideBySide(CV_8UC1, cv::COLOR_GRAY2BGR, 3)},
      {"Tile16x8_Yuyv_Gray", REORDER_TILE_16X8, PIXEL_YUYV, OUTPUT_GRAY, false,
       Tiles(cv::COLOR_YUV2GRAY_YUY2, 1, false)},
      {"Tile16x8_Yuyv_Bgr", REORDER_TILE_16X8, PIXEL_YUYV, OUTPUT_BGR, false, Tiles(cv::COLOR_YUV2BGR_YUY2, 3, false)},
      {"Tile16x8_ShortBayer_Raw", REORDER_TILE_16X8, PIXEL_SHORT_BAYER, OUTPUT_RAW, false, Tiles(-1, 1, true)},
      {"Tile16x8_ShortBayer_Bgr", REORDER_TILE_16X8, PIXEL_SHORT_BAYER, OUTPUT_BGR, false, Tiles(kEA, 3, true)},
      {"Alternate_Mono8_Gray", REORDER_ALTERNATE, PIXEL_MONO8, OUTPUT_GRAY, false,
       Alternate(CV_8U, kW, CV_8UC1, -1, 1)},
      {"Alternate_Mono8_Bgr", REORDER_ALTERNATE, PIXEL_MONO8, OUTPUT_BGR, false,
       Alternate(CV_8U, kW, CV_8UC1, cv::COLOR_GRAY2BGR, 3)},
      {"Pairs_Mono8_Gray", REORDER_ALTERNATE_PAIRS, PIXEL_MONO8, OUTPUT_GRAY, false,
       Alternate(CV_16U, kW / 2, CV_8UC1, -1, 1)},
      {"Pairs_Mono8_Bgr", REORDER_ALTERNATE_PAIRS, PIXEL_MONO8, OUTPUT_BGR, false,
       Alternate(CV_16U, kW / 2, CV_8UC1, cv::COLOR_GRAY2BGR, 3)},
      {"Wide_Yuyv_Gray", REORDER_ALTERNATE_WIDE, PIXEL_YUYV, OUTPUT_GRAY, false, FirstBytes(-1, 1)},
      {"Wide_Yuyv_Bgr", REORDER_ALTERNATE_WIDE, PIXEL_YUYV, OUTPUT_BGR, false,
       Alternate(CV_16U, kW, CV_8UC2, cv::COLOR_YUV2BGR_YUY2, 3)},
      {"Wide_ShortBayer_Raw", REORDER_ALTERNATE_WIDE, PIXEL_SHORT_BAYER, OUTPUT_RAW, false, FirstBytes(-1, 1)},
      {"Wide_ShortBayer_Bgr", REORDER_ALTERNATE_WIDE, PIXEL_SHORT_BAYER, OUTPUT_BGR, false, FirstBytes(kEA, 3)},
  };
}

Buffers MakeBuffers(const Conversion& c) {
  Buffers b;
  const int ch = c.output == OUTPUT_BGR ? 3 : 1;
  const int outH = c.full_image_roi ? kFullH : kH;
  b.frame.resize(static_cast<size_t>(kW) * kH * InputBytes(c.input) * 2);
  cv::Mat noise(1, static_cast<int>(b.frame.size()), CV_8UC1, b.frame.data());
  // The fixed seed gives the processor and the baseline of a row identical input. The upper bound
  // 256 is exclusive, so all byte values can occur.
  cv::RNG rng(42);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  b.left.assign(static_cast<size_t>(kW) * outH * ch, 0);
  b.right.assign(b.left.size(), 0);
  // Takes the wider of input and output pixel, so two eyes of raw input always fit. YUYV to BGR
  // gets three channels although its split planes need two.
  b.planes.create(2 * kH, kW, CV_8UC(ch > InputBytes(c.input) ? ch : InputBytes(c.input)));
  return b;
}

// Buffers and processor are set up before the loop, where time is not yet counted.
void RunProcessor(benchmark::State& state, const Conversion& c) {
  Buffers b = MakeBuffers(c);
  StereoImgConfig config;
  config.full_width = kW;
  config.full_height = c.full_image_roi ? kFullH : kH;
  config.roi_left = config.roi_right = ImageRect{0, c.full_image_roi ? kRoiY : 0, kW, kH};
  // Set when the outputs hold just the 720-row region, and cleared when they are 960-row images
  // with the region inside.
  config.roi_mode = !c.full_image_roi;
  config.output_format = c.output;
  config.reorder_mode = c.layout;
  config.input_format = c.input;
  auto processor = CreateStereoImgProcessor(config);
  if (!processor) {
    state.SkipWithError("processor refused");
    return;
  }
  StereoImagePtrs dst{b.left.data(), b.right.data()};
  for (auto _ : state) {
    if (processor->Process(b.frame.data(), b.frame.size(), &dst) != ERRCODE_OK) {
      state.SkipWithError("Process failed");
      return;
    }
    // Makes the compiler treat the output memory as observed, so the writes of each pass cannot be
    // optimised away.
    benchmark::ClobberMemory();
  }
  // Throughput counts input bytes of both eyes, not output bytes, so a BGR row and a raw row with
  // the same input are directly comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.frame.size()));
}

// Same buffers and byte count as RunProcessor. Memory a sequence allocates on its first pass falls
// inside the timed loop.
void RunBaseline(benchmark::State& state, const Conversion& c) {
  Buffers b = MakeBuffers(c);
  for (auto _ : state) {
    c.baseline(b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.frame.size()));
}

}  // namespace
}  // namespace Kelvo

// Registers two benchmarks per table row, so that for example Processor/Pairs_Mono8_Bgr is
// followed by OpenCv/Pairs_Mono8_Bgr in the results.
int main(int argc, char** argv) {
  cv::setNumThreads(1);
  static const std::vector<Kelvo::Conversion> conversions = Kelvo::Conversions();
  for (const Kelvo::Conversion& c : conversions) {
    benchmark::RegisterBenchmark(("Processor/" + c.name).c_str(), Kelvo::RunProcessor, c)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("OpenCv/" + c.name).c_str(), Kelvo::RunBaseline, c)
        ->Unit(benchmark::kMicrosecond);
  }
  // Initialize removes the flags it knows from argv, so whatever remains is reported as
  // unrecognised and ends the program with 1 before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
