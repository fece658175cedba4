#include "imgproc/img_block_to_line.h"

#include <bit>
#include <cstring>

namespace Kelvo {

int SplitEvenOdd8(int count, const uint8_t* src, uint8_t* even, uint8_t* odd) {
  for (int i = 0; i + 1 < count; i += 2) {
    *even++ = src[i];
    *odd++ = src[i + 1];
  }
  if (count % 2 != 0) *even = src[count - 1];
  return count;
}

int SplitEvenOdd16(int count, const uint8_t* src, uint8_t* even, uint8_t* odd) {
  // Units are moved through memcpy: the buffers need not be 2-byte aligned.
  // One 32-bit load per pair (little-endian: even unit low, odd unit high)
  // lets the compiler vectorise the loop.
  static_assert(std::endian::native == std::endian::little, "pair split assumes a little-endian host");
  const int pairs = count / 2;
  for (int i = 0; i < pairs; ++i) {
    uint32_t pair;
    std::memcpy(&pair, src + 4 * i, 4);
    const uint16_t e = static_cast<uint16_t>(pair);
    const uint16_t o = static_cast<uint16_t>(pair >> 16);
    std::memcpy(even + 2 * i, &e, 2);
    std::memcpy(odd + 2 * i, &o, 2);
  }
  if (count % 2 != 0) std::memcpy(even + 2 * pairs, src + 4 * pairs, 2);
  return count;
}

ImgBlockToLine::ImgBlockToLine(int blockWidth, int blockHeight, int sampleBytes, bool tiled)
    : tiled_(tiled), block_width_(blockWidth), block_height_(blockHeight), sample_bytes_(sampleBytes) {}

void ImgBlockToLine::SetImageSize(int height, int width) {
  image_height_ = height;
  image_width_ = width;
}

bool ImgBlockToLine::Process(const uint8_t* src, cv::Mat& left, cv::Mat& right) const {
  const int unit = unit_bytes();
  const int unitType = unit == 2 ? CV_16UC1 : CV_8UC1;
  const int pairType = unit == 2 ? CV_16UC2 : CV_8UC2;
  const cv::Size planeSize(image_width_, image_height_);
  if (left.size() != planeSize || right.size() != planeSize || left.type() != unitType ||
      right.type() != unitType) {
    return false;
  }
  const uchar* leftData = left.data;
  const uchar* rightData = right.data;
  uint8_t* const in = const_cast<uint8_t*>(src);  // read only: the header is only a source

  if (!tiled_) {
    // Every row of the frame is 2 x W units alternating left, right: one
    // cv::split over the frame as unit pairs is the whole de-interleave.
    cv::Mat frame(image_height_, image_width_, pairType, in);
    cv::Mat planes[2] = {left, right};
    cv::split(frame, planes);
    return planes[0].data == leftData && planes[1].data == rightData;
  }

  // Tiled: tile (r, c) holds block_height_ tile rows of 2 x block_width_
  // units; tile row j of tile (r, c) goes to image row r x bh + j, units
  // c x bw onwards. OpenCV has no call for this gather (one cv::split per
  // 16-unit run costs more than the pixels), so it is a plain loop over
  // tile rows; the frame is read once, in order.
  //
  // Only whole tiles are read: the tile count is (W / bw) x (H / bh), never
  // (W x H) / (bw x bh), which for sizes that are not multiples of the tile
  // would run past the end of both planes.
  const int tilesPerRow = image_width_ / block_width_;
  const int tileBands = image_height_ / block_height_;
  const uint8_t* tileRow = src;
  for (int r = 0; r < tileBands; ++r) {
    for (int c = 0; c < tilesPerRow; ++c) {
      for (int j = 0; j < block_height_; ++j) {
        const int y = r * block_height_ + j;
        uint8_t* l = left.ptr(y) + static_cast<size_t>(c) * block_width_ * unit;
        uint8_t* rr = right.ptr(y) + static_cast<size_t>(c) * block_width_ * unit;
        if (unit == 2) {
          SplitEvenOdd16(2 * block_width_, tileRow, l, rr);
        } else {
          SplitEvenOdd8(2 * block_width_, tileRow, l, rr);
        }
        tileRow += static_cast<size_t>(2) * block_width_ * unit;
      }
    }
  }
  return true;
}

}  // namespace Kelvo
