#include "imgproc/img_block_to_line.h"

namespace Kelvo {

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
  // units. For one image row (tile band r, row j within the tile) the tile
  // rows of all tiles of the band lie tile_bytes apart in the frame and
  // land back to back in the image row, so one cv::split per image row
  // de-interleaves it (source rows = tiles, destination = the image row).
  //
  // Only whole tiles are read: the tile count is (W / bw) x (H / bh), never
  // (W x H) / (bw x bh), which for sizes that are not multiples of the tile
  // would run past the end of both planes.
  const int tilesPerRow = image_width_ / block_width_;
  const int tileBands = image_height_ / block_height_;
  if (tilesPerRow == 0 || tileBands == 0) return true;
  const size_t tileRowBytes = static_cast<size_t>(2) * block_width_ * unit;
  const size_t tileBytes = tileRowBytes * block_height_;
  const size_t bandBytes = tileBytes * tilesPerRow;
  const size_t planeRowBytes = static_cast<size_t>(block_width_) * unit;
  for (int r = 0; r < tileBands; ++r) {
    for (int j = 0; j < block_height_; ++j) {
      const int y = r * block_height_ + j;
      cv::Mat tileRows(tilesPerRow, block_width_, pairType, in + r * bandBytes + j * tileRowBytes,
                       tileBytes);
      cv::Mat planes[2] = {
          cv::Mat(tilesPerRow, block_width_, unitType, left.ptr(y), planeRowBytes),
          cv::Mat(tilesPerRow, block_width_, unitType, right.ptr(y), planeRowBytes)};
      cv::split(tileRows, planes);
      if (planes[0].data != left.ptr(y) || planes[1].data != right.ptr(y)) return false;
    }
  }
  return true;
}

}  // namespace Kelvo
