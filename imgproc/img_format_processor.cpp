#include "imgproc/img_format_processor.h"

#include <opencv2/imgproc.hpp>

namespace Kelvo {

namespace {

struct ConversionEntry {
  int input_bytes;  // 0: no conversion
  int code;
};

// [input format][output format]
constexpr ConversionEntry kConversions[5][3] = {
    // OUTPUT_GRAY, OUTPUT_RAW, OUTPUT_BGR
    {{1, CONVERT_COPY}, {1, CONVERT_COPY}, {1, cv::COLOR_GRAY2BGR}},                      // MONO8
    {{1, cv::COLOR_BayerGR2GRAY}, {1, CONVERT_COPY}, {1, cv::COLOR_BayerGR2BGR_EA}},      // BAYER_GR8
    {{3, cv::COLOR_BGR2GRAY}, {0, CONVERT_NONE}, {3, CONVERT_COPY}},                      // BGR24
    {{2, cv::COLOR_YUV2GRAY_YUY2}, {0, CONVERT_NONE}, {2, cv::COLOR_YUV2BGR_YUY2}},      // YUYV
    {{2, CONVERT_SHORT_BAYER_GRAY}, {2, CONVERT_SHORT_BAYER_RAW}, {2, CONVERT_SHORT_BAYER_BGR}},  // SHORT_BAYER
};

// Runs one OpenCV call that must write into dst in place; false when OpenCV
// had to reallocate dst (its size or type did not match the result), which
// would otherwise be a success with nothing delivered to the caller's memory.
template <typename Fn>
bool WriteInPlace(cv::Mat& dst, Fn&& fn) {
  const uchar* before = dst.data;
  fn();
  return dst.data == before;
}

}  // namespace

bool LookupConversion(int outputFormat, int inputFormat, int* inputBytes, int* code,
                      int* outputChannels) {
  if (outputFormat < OUTPUT_GRAY || outputFormat > OUTPUT_BGR) return false;
  if (inputFormat < PIXEL_MONO8 || inputFormat > PIXEL_SHORT_BAYER) return false;
  const ConversionEntry& entry = kConversions[inputFormat][outputFormat];
  if (entry.input_bytes == 0) return false;
  *inputBytes = entry.input_bytes;
  *code = entry.code;
  *outputChannels = outputFormat == OUTPUT_BGR ? 3 : 1;
  return true;
}

void ShortBayerTo8Bit(const cv::Mat& src, cv::Mat& dst) {
  // One pass, no temporary planes (cv::split would allocate both planes).
  cv::extractChannel(src, dst, 0);
}

ImgFormatProcessor::ImgFormatProcessor(int width, int height, int code)
    : code_(code), width_(width), height_(height) {
  if (code_ == CONVERT_SHORT_BAYER_GRAY || code_ == CONVERT_SHORT_BAYER_BGR) {
    short_bayer_plane_.create(height_, width_, CV_8UC1);
  }
}

bool ImgFormatProcessor::Process(const cv::Mat& src, cv::Mat& dst) {
  if (src.empty() || dst.empty()) return false;
  switch (code_) {
    case CONVERT_NONE:
      return false;
    case CONVERT_COPY:
      return WriteInPlace(dst, [&] { src.copyTo(dst); });
    case CONVERT_SHORT_BAYER_RAW:
      return WriteInPlace(dst, [&] { ShortBayerTo8Bit(src, dst); });
    case CONVERT_SHORT_BAYER_GRAY:
    case CONVERT_SHORT_BAYER_BGR: {
      // The scratch plane is ours: OpenCV may resize it if src differs
      // from the size it was made for; only dst must stay in place.
      ShortBayerTo8Bit(src, short_bayer_plane_);
      const int bayerCode =
          code_ == CONVERT_SHORT_BAYER_GRAY ? cv::COLOR_BayerGR2GRAY : cv::COLOR_BayerGR2BGR_EA;
      return Demosaic(short_bayer_plane_, dst, bayerCode);
    }
    case cv::COLOR_BayerGR2BGR_EA:
      return Demosaic(src, dst, code_);
    default:
      return WriteInPlace(dst, [&] { cv::cvtColor(src, dst, code_, 0); });
  }
}

bool ImgFormatProcessor::Demosaic(const cv::Mat& src, cv::Mat& dst, int code) {
  if (code != cv::COLOR_BayerGR2BGR_EA || dst.isContinuous()) {
    return WriteInPlace(dst, [&] { cv::cvtColor(src, dst, code, 0); });
  }
  // OpenCV's edge-aware demosaic writes its output rows back to back,
  // ignoring the row step of the destination: into a rectangle of a larger
  // image it would scribble over the pixels beside and below the rectangle.
  // So it writes into a packed plane of ours, which is then copied in.
  cv::cvtColor(src, demosaic_plane_, code, 0);
  return WriteInPlace(dst, [&] { demosaic_plane_.copyTo(dst); });
}

}  // namespace Kelvo
