// The de-interleaver of the stereo image processor: separates the two images
// of one raw frame whose units (1 or 2 bytes) alternate left, right.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace Kelvo {

// How the two images of a stereo pair lie in one raw frame.
enum ReorderMode : int {
  REORDER_NONE = 0,             // left image, then right image
  REORDER_ALTERNATE = 1,        // units alternate left, right; a unit is one pixel
  REORDER_TILE_16X8 = 2,        // tiles of 8 rows x (16 left + 16 right) units, row-major
  REORDER_ALTERNATE_PAIRS = 3,  // units of two pixels alternate left, right
  REORDER_ALTERNATE_WIDE = 4,   // as REORDER_ALTERNATE; used with the 2-byte formats
};

// Copies count units of src: the even-indexed ones to even, the odd-indexed
// ones to odd, each in order; 1-byte units (8) or 2-byte units (16, any
// alignment). Returns count.
int SplitEvenOdd8(int count, const uint8_t* src, uint8_t* even, uint8_t* odd);
int SplitEvenOdd16(int count, const uint8_t* src, uint8_t* even, uint8_t* odd);

// Holds only its geometry; Process uses no memory of its own, so one object
// may serve concurrent calls on different buffers.
class ImgBlockToLine {
 public:
  // blockWidth x blockHeight units per block (a tile when tiled, else one
  // run of blockWidth units per image row); sampleBytes 2 moves 2-byte
  // units, anything else 1-byte units.
  ImgBlockToLine(int blockWidth, int blockHeight, int sampleBytes, bool tiled);

  // The size of each image, in rows and units.
  void SetImageSize(int height, int width);

  // Bytes per unit: 2 when the sample bytes are 2, else 1.
  int unit_bytes() const { return sample_bytes_ == 2 ? 2 : 1; }

  // De-interleaves 2 x image_width_ x image_height_ units of src into left
  // and right: headers of image_height_ rows and image_width_ columns of one
  // unit each (CV_8UC1 for 1-byte units, CV_16UC1 for 2-byte units), with
  // any row step, e.g. views into the caller's images. Even-indexed units go
  // left, odd-indexed units right. A tiled layout covers only whole tiles.
  // Returns false when left or right does not have that shape or would have
  // been reallocated. May throw cv::Exception.
  bool Process(const uint8_t* src, cv::Mat& left, cv::Mat& right) const;

 private:
  bool tiled_;
  int block_width_;
  int block_height_;
  int sample_bytes_;
  int image_width_ = 0;   // units
  int image_height_ = 0;  // rows
};

}  // namespace Kelvo
