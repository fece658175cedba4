/*
 * Checks a converter that takes one frame holding a left and a right image, separates the two and
 * writes each in gray, raw or BGR form into buffers the caller owns. The broad test builds two
 * known images, weaves them into a frame, runs the processor and demands zero difference from the
 * same images converted directly with OpenCV. Small hand-written frames check the separation on
 * its own, without the weaving helper. Further tests cover refused settings, null and short input,
 * failures inside OpenCV, and use from two threads. Output buffers are filled with a fixed byte
 * beforehand wherever a test must tell written bytes from unwritten ones.
 */
#include "imgproc/stereo_img_processor.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "api/kelvo_errors.h"

namespace Kelvo {
namespace {

// Exact-size heap block, so that ASan reports any byte read or written past it.
struct HeapBytes {
  // new uint8_t[n] leaves the block uninitialised, so the memset gives every byte a known value
  // that a test can look for after the call.
  explicit HeapBytes(size_t n, uint8_t fill = 0) : size(n), data(new uint8_t[n]) {
    std::memset(data.get(), fill, n);
  }
  size_t size;
  // Sole owner of the block, which makes HeapBytes non-copyable; raw pointers taken with get() are
  // valid only while this object lives.
  std::unique_ptr<uint8_t[]> data;
  uint8_t* get() { return data.get(); }
  // A vector lets EXPECT_EQ compare length and contents in one step and print the bytes when they
  // differ.
  std::vector<uint8_t> copy() const { return std::vector<uint8_t>(data.get(), data.get() + size); }
};

// Fill value for output buffers before a call; a byte still holding it afterwards counts as not
// written.
constexpr uint8_t kUntouched = 0xA5;

// Bytes per pixel of one eye's input image. A 64 x 32 YUYV image takes 64 * 32 * 2 = 4096 bytes,
// so a frame of two takes 8192. The default covers the one-byte mono and 8-bit Bayer formats.
int InputBytes(int format) {
  switch (format) {
    case PIXEL_BGR24: return 3;
    case PIXEL_YUYV:
    case PIXEL_SHORT_BAYER: return 2;
    default: return 1;
  }
}

// The interleaved frame as the device lays it out, built unit by unit from
// two separate images (each h x w x bytes-per-pixel, packed).
std::vector<uint8_t> Interleave(const cv::Mat& left, const cv::Mat& right, int layout, int pixelBytes) {
  const int w = left.cols;
  const int h = left.rows;
  const size_t planeBytes = static_cast<size_t>(w) * h * pixelBytes;
  std::vector<uint8_t> frame(planeBytes * 2);
  // The copies below walk straight through the data without looking at a row step, so both images
  // must be continuous. Noise and Gradient meet this because they allocate whole matrices.
  const uint8_t* l = left.data;
  const uint8_t* r = right.data;
  // No weaving at all: the whole left image, then the whole right one.
  if (layout == REORDER_NONE) {
    std::memcpy(frame.data(), l, planeBytes);
    std::memcpy(frame.data() + planeBytes, r, planeBytes);
    return frame;
  }
  // A unit is the run of bytes taken from one eye before switching to the other. With pairs of
  // mono pixels it is 2 bytes, so left 1 2 5 6 and right 3 4 7 8 become 1 2 3 4 5 6 7 8.
  const int unit = layout == REORDER_ALTERNATE_PAIRS ? 2 * pixelBytes : pixelBytes;
  const size_t units = planeBytes / unit;
  uint8_t* out = frame.data();
  // Writes one left unit and the right unit of the same index, moving out along by two units. The
  // output position is never computed from the index, so the order of the calls alone decides the
  // layout.
  auto put = [&](size_t unitIndex) {
    std::memcpy(out, l + unitIndex * unit, unit);
    out += unit;
    std::memcpy(out, r + unitIndex * unit, unit);
    out += unit;
  };
  // These layouts differ only in the unit size chosen above; the units themselves are taken in
  // plain row order.
  if (layout != REORDER_TILE_16X8) {
    for (size_t i = 0; i < units; ++i) put(i);
    return frame;
  }
  const int unitsPerRow = w * pixelBytes / unit;
  // Visits tiles row by row, then the 8 rows inside a tile, then 16 units along each. In a
  // 32-unit-wide image, tile column 1, row 1, first unit gives index 1 * 32 + 16 = 48. Both
  // divisions drop remainders, so width must be a multiple of 16 units and height a multiple of 8
  // for every pixel to be placed.
  for (int tr = 0; tr < h / 8; ++tr)
    for (int tc = 0; tc < unitsPerRow / 16; ++tc)
      for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 16; ++k) put(static_cast<size_t>(tr * 8 + j) * unitsPerRow + tc * 16 + k);
  return frame;
}

// The expected output image of one eye, by plain OpenCV calls on the
// separated input image.
cv::Mat Reference(const cv::Mat& in, int inputFormat, int outputFormat) {
  cv::Mat src = in;
  // Only the first byte of each 2-byte sample carries into the result; the second is dropped here
  // and must not influence the processor's output either.
  if (inputFormat == PIXEL_SHORT_BAYER) {
    std::vector<cv::Mat> planes;
    cv::split(in, planes);
    src = planes[0];
  }
  cv::Mat out;
  // Raw output is the samples as they stand. For BGR24 or YUYV this would return a 3- or 2-channel
  // image, which is why HasConversion keeps those pairs away from here.
  if (outputFormat == OUTPUT_RAW) {
    src.copyTo(out);
    return out;
  }
  switch (inputFormat) {
    case PIXEL_MONO8:
      if (outputFormat == OUTPUT_GRAY) src.copyTo(out);
      else cv::cvtColor(src, out, cv::COLOR_GRAY2BGR);
      break;
    case PIXEL_BAYER_GR8:
    case PIXEL_SHORT_BAYER:
      // Gray uses the plain Bayer conversion and colour the edge-aware one. The comparison allows
      // no difference, so the processor has to use these same variants; another demosaicing method
      // would fail at edges.
      cv::cvtColor(src, out, outputFormat == OUTPUT_GRAY ? cv::COLOR_BayerGR2GRAY : cv::COLOR_BayerGR2BGR_EA);
      break;
    case PIXEL_BGR24:
      if (outputFormat == OUTPUT_GRAY) cv::cvtColor(src, out, cv::COLOR_BGR2GRAY);
      else src.copyTo(out);
      break;
    case PIXEL_YUYV:
      cv::cvtColor(src, out, outputFormat == OUTPUT_GRAY ? cv::COLOR_YUV2GRAY_YUY2 : cv::COLOR_YUV2BGR_YUY2);
      break;
  }
  return out;
}

cv::Mat Noise(int w, int h, int pixelBytes, uint64_t seed) {
  // A fresh matrix has no padding between rows, which Interleave depends on.
  cv::Mat m(h, w, CV_8UC(pixelBytes));
  cv::RNG rng(seed);
  // The upper bound is exclusive, so 256 gives the full range 0 to 255. A fixed seed makes a
  // failure repeatable.
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// A smooth image (gradients), so that demosaicing gives varied but sane values.
cv::Mat Gradient(int w, int h, int pixelBytes) {
  cv::Mat m(h, w, CV_8UC(pixelBytes));
  // x counts bytes, not pixels, and the last term sets the channels 50 apart so that swapped
  // channels show up. With 2 bytes per pixel, x = 5 and y = 1 give 15 + 7 + 50 = 72. Larger sums
  // wrap modulo 256 in the cast.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * pixelBytes; ++x) m.ptr(y)[x] = static_cast<uint8_t>(x * 3 + y * 7 + (x % pixelBytes) * 50);
  return m;
}

struct Region {
  const char* name;
  // True means the output buffer holds just the region; false means it holds the full image with
  // the region placed inside it at rect.
  bool roi_mode;
  ImageRect rect;  // in the full image
};

// Multiples of 16 and 8, so that the full-size region is also valid for the tiled layout.
constexpr int kFullWidth = 64;
constexpr int kFullHeight = 32;

// The smaller regions are 32 x 16, which every layout accepts. The odd origin 3,5 shows that the
// Bayer pattern is read from the region's own first pixel: Reference never sees the origin and
// always converts as GR.
const Region kRegions[] = {
    {"Full", true, {0, 0, kFullWidth, kFullHeight}},
    {"FullImageEvenRoi", false, {16, 8, 32, 16}},
    {"FullImageOddRoi", false, {3, 5, 32, 16}},
    {"RoiMode", true, {3, 5, 32, 16}},
};

struct Combo {
  int layout;
  int input;
};

// Only pairs the processor accepts are listed. BGR24 appears with separate images alone, and pixel
// pairs appear with one-byte formats alone; the refusal test covers a rejected example of each.
const Combo kCombos[] = {
    {REORDER_NONE, PIXEL_MONO8},          {REORDER_NONE, PIXEL_BAYER_GR8},
    {REORDER_NONE, PIXEL_BGR24},          {REORDER_NONE, PIXEL_YUYV},
    {REORDER_NONE, PIXEL_SHORT_BAYER},    {REORDER_ALTERNATE, PIXEL_MONO8},
    {REORDER_ALTERNATE, PIXEL_BAYER_GR8}, {REORDER_ALTERNATE, PIXEL_YUYV},
    {REORDER_ALTERNATE, PIXEL_SHORT_BAYER}, {REORDER_TILE_16X8, PIXEL_MONO8},
    {REORDER_TILE_16X8, PIXEL_BAYER_GR8}, {REORDER_TILE_16X8, PIXEL_YUYV},
    {REORDER_TILE_16X8, PIXEL_SHORT_BAYER}, {REORDER_ALTERNATE_PAIRS, PIXEL_MONO8},
    {REORDER_ALTERNATE_PAIRS, PIXEL_BAYER_GR8}, {REORDER_ALTERNATE_WIDE, PIXEL_MONO8},
    {REORDER_ALTERNATE_WIDE, PIXEL_BAYER_GR8}, {REORDER_ALTERNATE_WIDE, PIXEL_YUYV},
    {REORDER_ALTERNATE_WIDE, PIXEL_SHORT_BAYER},
};

// Raw output has one channel, which neither BGR24 nor YUYV samples can supply directly. Creating a
// processor for either pair is expected to fail.
bool HasConversion(int input, int output) {
  return !(output == OUTPUT_RAW && (input == PIXEL_BGR24 || input == PIXEL_YUYV));
}

// Every layout x sample format x output format x region: the processor's
// outputs equal OpenCV applied to the hand-separated images, placed by the
// region; bytes outside the region keep what the caller's buffer held.
TEST(StereoImgProcessor, ConvertsEveryLayoutFormatOutputAndRegionLikeOpenCv) {
  for (const Combo& combo : kCombos) {
    for (int output : {OUTPUT_GRAY, OUTPUT_RAW, OUTPUT_BGR}) {
      if (!HasConversion(combo.input, output)) continue;
      for (const Region& region : kRegions) {
        SCOPED_TRACE("layout " + std::to_string(combo.layout) + " input " + std::to_string(combo.input) +
                     " output " + std::to_string(output) + " region " + region.name);
        const int bytes = InputBytes(combo.input);
        const int w = region.rect.width;
        const int h = region.rect.height;
        // Noise on the left and a gradient on the right make the eyes clearly different, so mixing
        // them up cannot pass.
        const cv::Mat left = Noise(w, h, bytes, 1234 + combo.layout);
        const cv::Mat right = Gradient(w, h, bytes);
        const std::vector<uint8_t> frameBytes = Interleave(left, right, combo.layout, bytes);

        StereoImgConfig config;
        config.full_width = kFullWidth;
        config.full_height = kFullHeight;
        config.roi_left = region.rect;
        // A 32-wide region in the full image gets a right x of 64 - 32 = 32 below, so using the
        // left rectangle for both eyes would be caught.
        config.roi_right = region.rect;
        // The right region sits elsewhere in the full image, when there is room.
        if (!region.roi_mode && region.rect.width < kFullWidth) config.roi_right.x = kFullWidth - w;
        config.roi_mode = region.roi_mode;
        config.output_format = output;
        config.reorder_mode = combo.layout;
        config.input_format = combo.input;
        int error = 1;
        std::shared_ptr<StereoImgProcessor> processor = CreateStereoImgProcessor(config, &error);
        ASSERT_EQ(error, ERRCODE_OK);
        ASSERT_TRUE(processor);
        const int ch = output == OUTPUT_BGR ? 3 : 1;
        ASSERT_EQ(processor->GetOutputChannels(), ch);
        // The frame size follows the region, not the full image: a 32 x 16 YUYV region needs 32 *
        // 16 * 2 * 2 = 2048 bytes.
        ASSERT_EQ(processor->GetInputFrameBytes(), frameBytes.size());

        const int outW = region.roi_mode ? w : kFullWidth;
        const int outH = region.roi_mode ? h : kFullHeight;
        // For BGR, a 32 x 16 region output takes 1536 bytes and a 64 x 32 full image 6144.
        const size_t imageBytes = static_cast<size_t>(outW) * outH * ch;
        ASSERT_EQ(processor->GetOutputImageBytes(), imageBytes);

        HeapBytes frame(frameBytes.size());
        std::memcpy(frame.get(), frameBytes.data(), frameBytes.size());
        HeapBytes outLeft(imageBytes, kUntouched);
        HeapBytes outRight(imageBytes, kUntouched);
        StereoImagePtrs dst{outLeft.get(), outRight.get()};
        ASSERT_EQ(processor->Process(frame.get(), frame.size, &dst), ERRCODE_OK);

        const ImageRect rects[2] = {config.roi_left, config.roi_right};
        const cv::Mat* inputs[2] = {&left, &right};
        HeapBytes* outputs[2] = {&outLeft, &outRight};
        for (int eye = 0; eye < 2; ++eye) {
          // Starting from the same fill as the output buffers makes the comparison cover the area
          // outside the region too: a stray write there becomes a difference.
          cv::Mat expected(outH, outW, CV_8UC(ch), cv::Scalar::all(kUntouched));
          const cv::Mat converted = Reference(*inputs[eye], combo.input, output);
          if (region.roi_mode) {
            converted.copyTo(expected);
          } else {
            const ImageRect& r = rects[eye];
            // The indexed matrix is a view onto expected, so the copy lands in it. This holds
            // because size and type match; otherwise copyTo would give the temporary view new
            // memory and leave expected unchanged.
            converted.copyTo(expected(cv::Rect(r.x, r.y, r.width, r.height)));
          }
          const cv::Mat actual(outH, outW, CV_8UC(ch), outputs[eye]->get());
          // NORM_INF is the largest absolute difference, so 0.0 means that every byte agrees.
          EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0) << "eye " << eye;
        }
      }
    }
  }
}

// The reference interleaver above is itself checked against hand-written frames.
TEST(StereoImgProcessor, DeinterleavesSmallFramesAsLaidOut) {
  struct Case {
    const char* name;
    int layout;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> left;
    std::vector<uint8_t> right;
  };
  const Case cases[] = {
      {"Alternate", REORDER_ALTERNATE, {10, 20, 11, 21, 12, 22, 13, 23}, {10, 11, 12, 13}, {20, 21, 22, 23}},
      {"Pairs", REORDER_ALTERNATE_PAIRS, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 5, 6}, {3, 4, 7, 8}},
      {"None", REORDER_NONE, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}, {5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mono to gray changes no values, so each output byte shows directly which frame byte it came
    // from.
    auto processor = CreateStereoImgProcessor(4, 1, OUTPUT_GRAY, c.layout, PIXEL_MONO8);
    ASSERT_TRUE(processor);
    HeapBytes frame(c.frame.size());
    std::memcpy(frame.get(), c.frame.data(), c.frame.size());
    HeapBytes left(4), right(4);
    StereoImagePtrs dst{left.get(), right.get()};
    ASSERT_EQ(processor->Process(frame.get(), frame.size, &dst), ERRCODE_OK);
    EXPECT_EQ(left.copy(), c.left);
    EXPECT_EQ(right.copy(), c.right);
  }
}

// 32 x 8 YUYV in 16 x 8 tiles of 2-byte units: units 0..31 fill row 0,
// columns 0..15 of both images, 32..63 row 1, ..., units 256..287 row 0,
// columns 16..31. Checked through the first byte (raw 16-bit Bayer output).
TEST(StereoImgProcessor, TiledFrameFillsTilesRowMajor) {
  const int w = 32, h = 8;
  auto processor = CreateStereoImgProcessor(w, h, OUTPUT_RAW, REORDER_TILE_16X8, PIXEL_SHORT_BAYER);
  ASSERT_TRUE(processor);
  // 32 * 8 pixels of 2 bytes for two eyes make 1024 bytes, or 512 units.
  HeapBytes frame(static_cast<size_t>(w) * h * 2 * 2);
  for (size_t unit = 0; unit < frame.size / 2; ++unit) {
    frame.get()[unit * 2] = static_cast<uint8_t>(unit & 0xFF);   // first byte: unit index
    frame.get()[unit * 2 + 1] = static_cast<uint8_t>(unit >> 8);  // second byte never reaches the output
  }
  HeapBytes left(w * h), right(w * h);
  StereoImagePtrs dst{left.get(), right.get()};
  ASSERT_EQ(processor->Process(frame.get(), frame.size, &dst), ERRCODE_OK);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // One tile takes 8 rows * 16 units * 2 eyes = 256 units, and one row within it 32, with left
      // and right alternating. For x = 3, y = 1 the left byte comes from unit 32 + 6 = 38 and the
      // right one from unit 39.
      const size_t unit = static_cast<size_t>(x / 16) * 256 + y * 32 + (x % 16) * 2;
      EXPECT_EQ(left.get()[y * w + x], static_cast<uint8_t>(unit & 0xFF)) << x << "," << y;
      EXPECT_EQ(right.get()[y * w + x], static_cast<uint8_t>((unit + 1) & 0xFF)) << x << "," << y;
    }
  }
}

// Regions and sizes that no conversion can serve are refused when the
// processor is made, never turned into writes outside the caller's images.
TEST(StereoImgProcessor, RefusesInvalidConfigurations) {
  // A configuration that is accepted as it stands, which the end of this test confirms; each
  // refusal below is therefore due to the change its case makes.
  auto base = [] {
    StereoImgConfig c;
    c.full_width = 64;
    c.full_height = 32;
    c.roi_left = c.roi_right = ImageRect{0, 0, 64, 32};
    c.roi_mode = false;
    c.output_format = OUTPUT_GRAY;
    c.reorder_mode = REORDER_NONE;
    c.input_format = PIXEL_MONO8;
    return c;
  };
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*change)(StereoImgConfig&);
  };
  const Case cases[] = {
      {"RoiPastRightEdge", [](StereoImgConfig& c) { c.roi_left = c.roi_right = ImageRect{40, 0, 32, 16}; }},
      {"RoiPastBottom", [](StereoImgConfig& c) { c.roi_right = ImageRect{0, 20, 64, 32}; c.roi_left = c.roi_right; }},
      {"RoiLargerThanImage", [](StereoImgConfig& c) { c.roi_left = c.roi_right = ImageRect{0, 0, 128, 64}; }},
      {"RoiLargerInRoiMode",
       [](StereoImgConfig& c) { c.roi_mode = true; c.roi_left = c.roi_right = ImageRect{0, 0, 128, 64}; }},
      {"RoiNegativeOrigin", [](StereoImgConfig& c) { c.roi_left = c.roi_right = ImageRect{-1, 0, 32, 16}; }},
      {"RoiNegativeSize", [](StereoImgConfig& c) { c.roi_left = c.roi_right = ImageRect{10, 0, -8, 16}; }},
      {"RoiEmpty", [](StereoImgConfig& c) { c.roi_left = c.roi_right = ImageRect{0, 0, 0, 0}; }},
      {"RoiOverflowingInt", [](StereoImgConfig& c) { c.roi_left = c.roi_right = ImageRect{0x7FFFFFF0, 0, 32, 16}; }},
      {"RegionsOfDifferentSize", [](StereoImgConfig& c) { c.roi_right = ImageRect{0, 0, 32, 32}; }},
      {"ZeroFullSize", [](StereoImgConfig& c) { c.full_width = 0; }},
      {"FullSizeOverflowingInt",
       [](StereoImgConfig& c) { c.full_width = c.full_height = 40000; c.roi_left = c.roi_right = ImageRect{0, 0, 16, 8}; }},
      {"FullSizeOfIntMax",  // the size check itself must not overflow
       [](StereoImgConfig& c) {
         // INT_MAX squared is about 4.6e18 and still fits in a signed 64-bit integer, but the
         // three BGR channels take it to about 1.4e19, past the limit of about 9.2e18.
         c.full_width = c.full_height = INT_MAX;
         c.output_format = OUTPUT_BGR;
         c.roi_left = c.roi_right = ImageRect{0, 0, 16, 8};
       }},
      {"RawFromYuyv", [](StereoImgConfig& c) { c.input_format = PIXEL_YUYV; c.output_format = OUTPUT_RAW; }},
      {"RawFromBgr24", [](StereoImgConfig& c) { c.input_format = PIXEL_BGR24; c.output_format = OUTPUT_RAW; }},
      {"UnknownOutputFormat", [](StereoImgConfig& c) { c.output_format = 3; }},
      {"UnknownInputFormat", [](StereoImgConfig& c) { c.input_format = 5; }},
      {"UnknownLayout", [](StereoImgConfig& c) { c.reorder_mode = 5; }},
      // 40 x 16 would count 5 tiles of 2 per row and write tile rows 16..23.
      {"TiledWidthNotMultipleOf16",
       [](StereoImgConfig& c) { c.reorder_mode = REORDER_TILE_16X8; c.roi_left = c.roi_right = ImageRect{0, 0, 40, 16}; }},
      {"TiledHeightNotMultipleOf8",
       [](StereoImgConfig& c) { c.reorder_mode = REORDER_TILE_16X8; c.roi_left = c.roi_right = ImageRect{0, 0, 32, 12}; }},
      {"PairsOddWidth",
       [](StereoImgConfig& c) { c.reorder_mode = REORDER_ALTERNATE_PAIRS; c.roi_left = c.roi_right = ImageRect{0, 0, 31, 16}; }},
      {"PairsOfYuyv", [](StereoImgConfig& c) { c.reorder_mode = REORDER_ALTERNATE_PAIRS; c.input_format = PIXEL_YUYV; }},
      {"AlternateBgr24", [](StereoImgConfig& c) { c.reorder_mode = REORDER_ALTERNATE; c.input_format = PIXEL_BGR24; }},
      {"YuyvOddWidth",
       [](StereoImgConfig& c) { c.input_format = PIXEL_YUYV; c.roi_left = c.roi_right = ImageRect{0, 0, 31, 16}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's change does not carry over into the next.
    StereoImgConfig config = base();
    c.change(config);
    int error = 0;
    EXPECT_FALSE(CreateStereoImgProcessor(config, &error));
    EXPECT_EQ(error, ERRCODE_INVALIDARG);
  }
  int error = 1;
  EXPECT_TRUE(CreateStereoImgProcessor(base(), &error));
  EXPECT_EQ(error, ERRCODE_OK);
}

// Gives each test a new processor, a full-size input frame and two output buffers already filled
// with the marker byte. A fatal failure in SetUp keeps the test body from running, so the tests
// use processor_ without checking it.
class StereoImgProcessorCalls : public ::testing::Test {
 protected:
  static constexpr int kW = 32;
  static constexpr int kH = 16;
  void SetUp() override {
    processor_ = CreateStereoImgProcessor(kW, kH, OUTPUT_BGR, REORDER_ALTERNATE_WIDE, PIXEL_YUYV);
    ASSERT_TRUE(processor_);
  }
  std::shared_ptr<StereoImgProcessor> processor_;
  // Exactly one frame: 32 * 16 pixels * 2 bytes * 2 eyes = 2048 bytes. Each BGR output below takes
  // 32 * 16 * 3 = 1536.
  HeapBytes frame_{static_cast<size_t>(kW) * kH * 2 * 2, 0x40};
  HeapBytes left_{static_cast<size_t>(kW) * kH * 3, kUntouched};
  HeapBytes right_{static_cast<size_t>(kW) * kH * 3, kUntouched};
  // Looks at both outputs, since a refused call must leave neither of them partly written.
  bool Untouched() const {
    for (const HeapBytes* b : {&left_, &right_})
      for (size_t i = 0; i < b->size; ++i)
        if (b->data[i] != kUntouched) return false;
    return true;
  }
};

TEST_F(StereoImgProcessorCalls, NullAddressesAreRefusedWithNothingWritten) {
  StereoImagePtrs dst{left_.get(), right_.get()};
  EXPECT_EQ(processor_->Process(nullptr, frame_.size, &dst), ERRCODE_POINTER);
  EXPECT_EQ(processor_->Process(frame_.get(), frame_.size, nullptr), ERRCODE_POINTER);
  StereoImagePtrs noLeft{nullptr, right_.get()};
  EXPECT_EQ(processor_->Process(frame_.get(), frame_.size, &noLeft), ERRCODE_POINTER);
  // The left address is valid here, so this passes only if the right one is checked before the
  // left image is written.
  StereoImagePtrs noRight{left_.get(), nullptr};
  EXPECT_EQ(processor_->Process(frame_.get(), frame_.size, &noRight), ERRCODE_POINTER);
  EXPECT_TRUE(Untouched());
}

// A frame one byte short is refused before any byte of it is read (the
// exact-size buffer makes any read past it an ASan report); a longer frame
// (images followed by a data block) is accepted.
TEST_F(StereoImgProcessorCalls, ShortFrameIsRefusedAndLongerFrameAccepted) {
  StereoImagePtrs dst{left_.get(), right_.get()};
  HeapBytes shortFrame(frame_.size - 1, 0x40);
  EXPECT_EQ(processor_->Process(shortFrame.get(), shortFrame.size, &dst), ERRCODE_BUFFER_SIZE);
  // The address is valid and only the stated size is zero, so the refusal must come from the size
  // and not from the pointer check.
  EXPECT_EQ(processor_->Process(shortFrame.get(), 0, &dst), ERRCODE_BUFFER_SIZE);
  EXPECT_TRUE(Untouched());
  HeapBytes longFrame(frame_.size + 32800, 0x40);
  EXPECT_EQ(processor_->Process(longFrame.get(), longFrame.size, &dst), ERRCODE_OK);
}

// An OpenCV error inside a conversion (here an unknown colour code, which
// makes cv::cvtColor throw) comes back as an error code, never as an
// exception; the right image is not touched after the left one failed.
TEST_F(StereoImgProcessorCalls, OpenCvErrorsBecomeErrorCodes) {
  // The swap comes after creation because the factory has by then accepted its settings; the
  // failure therefore happens during the conversion itself.
  processor_->SetFormatProcessorForTesting(std::make_shared<ImgFormatProcessor>(kW, kH, 9999));
  StereoImagePtrs dst{left_.get(), right_.get()};
  int result = ERRCODE_OK;
  EXPECT_NO_THROW(result = processor_->Process(frame_.get(), frame_.size, &dst));
  // A failed conversion is reported with the same code as a null address, so callers cannot tell
  // the two apart by the code alone.
  EXPECT_EQ(result, ERRCODE_POINTER);
  EXPECT_TRUE(Untouched());
}

// A destination header of the wrong size or type would make OpenCV
// reallocate it privately: reported as a failure, not as a success that
// delivered nothing.
TEST(ImgFormatProcessor, DestinationThatWouldBeReallocatedIsAFailure) {
  cv::Mat src(8, 16, CV_8UC2, cv::Scalar::all(3));
  struct Case {
    int code;
    int dstType;
  };
  // Each case gives a channel count that its conversion does not produce: YUYV to BGR needs 3 and
  // gets 1, a copy of this source needs 2 and gets 3, raw needs 1 and gets 3, Bayer to BGR needs 3
  // and gets 1.
  for (const Case& c : {Case{cv::COLOR_YUV2BGR_YUY2, CV_8UC1}, Case{CONVERT_COPY, CV_8UC3},
                        Case{CONVERT_SHORT_BAYER_RAW, CV_8UC3}, Case{CONVERT_SHORT_BAYER_BGR, CV_8UC1}}) {
    SCOPED_TRACE(c.code);
    ImgFormatProcessor processor(16, 8, c.code);
    cv::Mat dst(8, 16, c.dstType, cv::Scalar::all(0));
    EXPECT_FALSE(processor.Process(src, dst));
  }
  ImgFormatProcessor yuyv(16, 8, cv::COLOR_YUV2BGR_YUY2);
  // The type is correct but there are 4 rows in place of 8, so the size alone must cause the
  // failure.
  cv::Mat wrongSize(4, 16, CV_8UC3, cv::Scalar::all(0));
  EXPECT_FALSE(yuyv.Process(src, wrongSize));
  // Here right means correctly shaped, not the right eye. Its success shows that the failures
  // above come from the destinations and not from the source.
  cv::Mat right(8, 16, CV_8UC3, cv::Scalar::all(0));
  EXPECT_TRUE(yuyv.Process(src, right));
}

// Two threads share one processor (its work planes): calls are serialised
// inside, so every output is a complete, correct conversion.
TEST(StereoImgProcessor, ConcurrentCallsOnOneProcessorStayCorrect) {
  const int w = 64, h = 32;
  const cv::Mat left = Noise(w, h, 2, 7), right = Gradient(w, h, 2);
  const std::vector<uint8_t> frame = Interleave(left, right, REORDER_TILE_16X8, 2);
  auto processor = CreateStereoImgProcessor(w, h, OUTPUT_BGR, REORDER_TILE_16X8, PIXEL_YUYV);
  ASSERT_TRUE(processor);
  const cv::Mat expectedLeft = Reference(left, PIXEL_YUYV, OUTPUT_BGR);
  const cv::Mat expectedRight = Reference(right, PIXEL_YUYV, OUTPUT_BGR);
  std::atomic<int> mismatches{0};
  auto worker = [&] {
    // Each thread has its own outputs and only reads the frame, which leaves the processor's
    // internal state as the thing the threads contend for.
    HeapBytes outL(processor->GetOutputImageBytes()), outR(processor->GetOutputImageBytes());
    StereoImagePtrs dst{outL.get(), outR.get()};
    for (int i = 0; i < 50; ++i) {
      if (processor->Process(frame.data(), frame.size(), &dst) != ERRCODE_OK ||
          cv::norm(cv::Mat(h, w, CV_8UC3, outL.get()), expectedLeft, cv::NORM_INF) != 0 ||
          cv::norm(cv::Mat(h, w, CV_8UC3, outR.get()), expectedRight, cv::NORM_INF) != 0) {
        // Failures are counted in an atomic and checked once both threads have been joined.
        ++mismatches;
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The output layout chosen per call: one processor gives what processors
// made for each layout give, for every layout of the frame, into buffers of
// exactly the size it states for that layout.
TEST(StereoImgProcessor, OutputLayoutChosenPerCallMatchesTheConfiguredOne) {
  const int fullW = 48, fullH = 24;
  // The eyes have different origins, so a mixed-up placement shows. Both regions fit in 48 x 24:
  // the right one ends at 10 + 32 = 42 and 6 + 16 = 22.
  const ImageRect roiL{4, 2, 32, 16}, roiR{10, 6, 32, 16};
  const cv::Mat left = Noise(32, 16, 1, 5), right = Noise(32, 16, 1, 6);
  for (const int layout : {int(REORDER_NONE), int(REORDER_ALTERNATE), int(REORDER_TILE_16X8)}) {
    SCOPED_TRACE(layout);
    const std::vector<uint8_t> frame = Interleave(left, right, layout, 1);
    StereoImgConfig config;
    config.full_width = fullW;
    config.full_height = fullH;
    config.roi_left = roiL;
    config.roi_right = roiR;
    config.output_format = OUTPUT_BGR;
    config.reorder_mode = layout;
    config.input_format = PIXEL_BAYER_GR8;
    // Created for full-image output, then asked below for both layouts, so the argument given to
    // Process has to override this setting when it is true.
    config.roi_mode = false;
    const auto either = CreateStereoImgProcessor(config);
    ASSERT_TRUE(either);
    for (const bool roiMode : {true, false}) {
      config.roi_mode = roiMode;
      const auto fixed = CreateStereoImgProcessor(config);
      ASSERT_TRUE(fixed);
      ASSERT_EQ(either->GetOutputImageBytes(roiMode), fixed->GetOutputImageBytes());
      const size_t bytes = fixed->GetOutputImageBytes();
      // All four buffers start with the same fill, so in full-image output the bytes around the
      // region must match as well.
      HeapBytes wantL(bytes, kUntouched), wantR(bytes, kUntouched), gotL(bytes, kUntouched), gotR(bytes, kUntouched);
      const StereoImagePtrs want{wantL.get(), wantR.get()};
      const StereoImagePtrs got{gotL.get(), gotR.get()};
      ASSERT_EQ(fixed->Process(frame.data(), frame.size(), &want), ERRCODE_OK);
      ASSERT_EQ(either->Process(frame.data(), frame.size(), &got, roiMode), ERRCODE_OK);
      EXPECT_EQ(gotL.copy(), wantL.copy()) << roiMode;
      EXPECT_EQ(gotR.copy(), wantR.copy()) << roiMode;
    }
  }
}

// The owner replaces its processor while a worker converts: the worker
// converts through its own copy of the shared pointer, so the old
// processor lives until that conversion returns.
TEST(StereoImgProcessor, ReplacingTheProcessorDuringConversionIsSafe) {
  const int w = 64, h = 32;
  const cv::Mat left = Noise(w, h, 1, 3), right = Noise(w, h, 1, 4);
  const std::vector<uint8_t> frame = Interleave(left, right, REORDER_ALTERNATE, 1);
  std::mutex ownerMutex;  // guards current
  std::shared_ptr<StereoImgProcessor> current =
      CreateStereoImgProcessor(w, h, OUTPUT_BGR, REORDER_ALTERNATE, PIXEL_BAYER_GR8);
  ASSERT_TRUE(current);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Lets the main thread wait until the worker has done at least 10 conversions; otherwise all
  // replacements could be over before the worker had started.
  std::atomic<int> conversions{0};
  std::thread worker([&] {
    // Sized for BGR, the larger of the two outputs in use: 64 * 32 * 3 = 6144 bytes. A gray
    // processor fills only the first 2048.
    HeapBytes outL(static_cast<size_t>(w) * h * 3), outR(static_cast<size_t>(w) * h * 3);
    StereoImagePtrs dst{outL.get(), outR.get()};
    while (!stop.load()) {
      std::shared_ptr<StereoImgProcessor> p;
      {
        std::lock_guard<std::mutex> lock(ownerMutex);
        // The lock covers just this pointer copy. Holding it through Process would make
        // replacements wait for conversions, and the two would never overlap.
        p = current;
      }
      if (p->Process(frame.data(), frame.size(), &dst) != ERRCODE_OK) ++failures;
      ++conversions;
    }
  });
  // One time limit bounds both the replacement loop and the wait after it, so a stalled worker
  // makes the final count check fail instead of spinning here forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
    // Alternating BGR for even i with gray for odd i makes successive processors differ in output
    // size, not only in identity.
    auto next = CreateStereoImgProcessor(w, h, i % 2 ? OUTPUT_GRAY : OUTPUT_BGR, REORDER_ALTERNATE,
                                         PIXEL_BAYER_GR8);
    ASSERT_TRUE(next);
    std::lock_guard<std::mutex> lock(ownerMutex);
    current = std::move(next);  // the old one goes when the worker lets go of it
  }
  while (conversions.load() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The flag must be set before the join, because the worker leaves its loop only when it sees it.
  // After the join the counters no longer change.
  stop = true;
  worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(conversions.load(), 10);
}

}  // namespace
}  // namespace Kelvo
