#include "imgproc/stereo_img_processor.h"

#include <climits>
#include <cstdint>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "api/kelvo_errors.h"
#include "utility/log.h"

namespace Kelvo {

ImgProcessor::~ImgProcessor() {}

namespace {

// Room the device object adds to two full images for a laser data block.
constexpr int64_t kLaserBlockRoom = 65536;

bool RectInside(const ImageRect& r, int fullWidth, int fullHeight) {
  return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 &&
         static_cast<int64_t>(r.x) + r.width <= fullWidth &&
         static_cast<int64_t>(r.y) + r.height <= fullHeight;
}

}  // namespace

int StereoImgProcessor::ValidateConfig(const StereoImgConfig& c) {
  int inputBytes = 0;
  int code = CONVERT_NONE;
  int channels = 0;
  // A pair without a conversion (RAW from BGR24 or YUYV) is refused here
  // rather than left to convert with an undefined code and pixel size.
  if (!LookupConversion(c.output_format, c.input_format, &inputBytes, &code, &channels)) {
    return ERRCODE_INVALIDARG;
  }
  if (c.reorder_mode < REORDER_NONE || c.reorder_mode > REORDER_ALTERNATE_WIDE) return ERRCODE_INVALIDARG;
  if (c.full_width <= 0 || c.full_height <= 0) return ERRCODE_INVALIDARG;
  // Regions come from the host and from the device's information block
  // unchecked. A region larger than the full image would make every
  // conversion write past the device's full-size buffers, and one reaching
  // outside it would make the placement throw on the capture thread.
  if (!RectInside(c.roi_left, c.full_width, c.full_height) ||
      !RectInside(c.roi_right, c.full_width, c.full_height) ||
      c.roi_left.width != c.roi_right.width || c.roi_left.height != c.roi_right.height) {
    return ERRCODE_INVALIDARG;
  }
  // Sizes are computed in 64 bits: in int, large values wrap into small
  // buffers followed by large writes. The pixel count (below 2^62) is bounded
  // before it is multiplied further, which could overflow even 64 bits.
  const int64_t fullPixels = static_cast<int64_t>(c.full_width) * c.full_height;
  if (fullPixels > INT_MAX) return ERRCODE_INVALIDARG;
  if (fullPixels * channels * 2 + kLaserBlockRoom > INT_MAX ||
      fullPixels * inputBytes * 2 + kLaserBlockRoom > INT_MAX) {
    return ERRCODE_INVALIDARG;
  }
  const int w = c.roi_left.width;
  const int h = c.roi_left.height;
  if (c.input_format == PIXEL_YUYV && w % 2 != 0) return ERRCODE_INVALIDARG;  // Y U Y V per 2 pixels
  switch (c.reorder_mode) {
    case REORDER_NONE:
      break;
    case REORDER_ALTERNATE:
    case REORDER_ALTERNATE_WIDE:
      // A 3-byte pixel would be split byte by byte and the planes misread.
      if (inputBytes > 2) return ERRCODE_INVALIDARG;
      break;
    case REORDER_TILE_16X8:
      if (inputBytes > 2) return ERRCODE_INVALIDARG;
      // Partial tiles have no defined place in the frame.
      if (w % 16 != 0 || h % 8 != 0) return ERRCODE_INVALIDARG;
      break;
    case REORDER_ALTERNATE_PAIRS:
      // Pairs of 1-byte pixels move as 2-byte units; wider pixels or an odd
      // width would misplace every row.
      if (inputBytes != 1 || w % 2 != 0) return ERRCODE_INVALIDARG;
      break;
  }
  return ERRCODE_OK;
}

StereoImgProcessor::StereoImgProcessor(const StereoImgConfig& config)
    : config_(config),
      width_(config.roi_left.width),
      height_(config.roi_left.height),
      input_bytes_(0),
      output_channels_(0),
      reorder_(false),
      width_divisor_(1),
      split_to_output_(false),
      first_byte_split_(false),
      input_frame_bytes_(0),
      roi_image_bytes_(0),
      full_image_bytes_(0) {
  int code = CONVERT_NONE;
  LookupConversion(config.output_format, config.input_format, &input_bytes_, &code, &output_channels_);

  switch (config.reorder_mode) {
    case REORDER_ALTERNATE:
    case REORDER_ALTERNATE_WIDE:
      block_to_line_ = std::make_shared<ImgBlockToLine>(width_, height_, input_bytes_, false);
      break;
    case REORDER_TILE_16X8:
      block_to_line_ = std::make_shared<ImgBlockToLine>(16, 8, input_bytes_, true);
      break;
    case REORDER_ALTERNATE_PAIRS:
      block_to_line_ = std::make_shared<ImgBlockToLine>(width_ / 2, height_, input_bytes_ * 2, false);
      width_divisor_ = 2;
      break;
    default:
      break;
  }
  reorder_ = block_to_line_ != nullptr;
  if (reorder_) block_to_line_->SetImageSize(height_, width_ / width_divisor_);

  if (reorder_ && code == CONVERT_COPY) {
    split_to_output_ = true;
  } else if (reorder_ && config.reorder_mode != REORDER_TILE_16X8 && block_to_line_->unit_bytes() == 2 &&
             (config.input_format == PIXEL_SHORT_BAYER ||
              (config.input_format == PIXEL_YUYV && config.output_format == OUTPUT_GRAY))) {
    first_byte_split_ = true;
    // What remains after picking the first bytes: an 8-bit plane that is
    // the output (raw Bayer, gray Y) or the Bayer mosaic to demosaic.
    if (code == CONVERT_SHORT_BAYER_GRAY) {
      code = cv::COLOR_BayerGR2GRAY;
    } else if (code == CONVERT_SHORT_BAYER_BGR) {
      code = cv::COLOR_BayerGR2BGR_EA;
    } else {
      code = CONVERT_COPY;
    }
  }
  format_processor_ = std::make_shared<ImgFormatProcessor>(width_, height_, code);

  if (first_byte_split_) {
    if (code != CONVERT_COPY) reorder_buffer_.create(2 * height_, width_, CV_8UC1);
  } else if (reorder_) {
    reorder_buffer_.create(2 * height_, width_, CV_8UC(input_bytes_));
  }

  const size_t pixels = static_cast<size_t>(width_) * height_;
  input_frame_bytes_ = pixels * input_bytes_ * 2;
  roi_image_bytes_ = pixels * output_channels_;
  full_image_bytes_ = static_cast<size_t>(config.full_width) * config.full_height * output_channels_;
}

StereoImgProcessor::~StereoImgProcessor() = default;

cv::Mat StereoImgProcessor::OutputView(uint8_t* data, const ImageRect& roi, bool roiMode) const {
  const int type = CV_8UC(output_channels_);
  if (roiMode) return cv::Mat(height_, width_, type, data);
  cv::Mat full(config_.full_height, config_.full_width, type, data);
  return full(cv::Rect(roi.x, roi.y, roi.width, roi.height));
}

int StereoImgProcessor::Process(const uint8_t* frame, size_t frameBytes, const StereoImagePtrs* dst) {
  return Process(frame, frameBytes, dst, config_.roi_mode);
}

int StereoImgProcessor::Process(const uint8_t* frame, size_t frameBytes, const StereoImagePtrs* dst, bool roiMode) {
  if (frame == nullptr || dst == nullptr) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::Data Addr Error ");
    return ERRCODE_POINTER;
  }
  if (dst->left == nullptr || dst->right == nullptr) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::Dst Output Addr Error ");
    return ERRCODE_POINTER;
  }
  // Without this check a frame shorter than the layout (a device in another
  // mode, a truncated USB transfer) is read past its end.
  if (frameBytes < input_frame_bytes_) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::Frame Length Error " << frameBytes << " < "
                                                                          << input_frame_bytes_);
    return ERRCODE_BUFFER_SIZE;
  }
  // OpenCV reports errors by throwing; uncaught on the capture thread that
  // would end the host process. Every exception ends here as an error code.
  try {
    std::lock_guard<std::mutex> lock(process_mutex_);
    return Convert(frame, dst, roiMode);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::ImgFormat Error" << " " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::ImgFormat Error");
  }
  return ERRCODE_POINTER;
}

int StereoImgProcessor::Convert(const uint8_t* frame, const StereoImagePtrs* dst, bool roiMode) {
  uint8_t* const in = const_cast<uint8_t*>(frame);  // read only: headers over the frame are sources
  cv::Mat outLeft = OutputView(dst->left, config_.roi_left, roiMode);
  cv::Mat outRight = OutputView(dst->right, config_.roi_right, roiMode);
  const int inputType = CV_8UC(input_bytes_);
  cv::Mat inLeft;
  cv::Mat inRight;

  if (!reorder_) {
    const size_t planeBytes = static_cast<size_t>(width_) * height_ * input_bytes_;
    inLeft = cv::Mat(height_, width_, inputType, in);
    inRight = cv::Mat(height_, width_, inputType, in + planeBytes);
  } else if (first_byte_split_) {
    // Each row is width_ pairs of 2-byte units (left unit, right unit);
    // bytes 0 and 2 of each pair are the first bytes of the two samples.
    const bool direct = format_processor_->code() == CONVERT_COPY;
    cv::Mat pairs(height_, width_, CV_8UC4, in);
    cv::Mat planes[2] = {direct ? outLeft : reorder_buffer_.rowRange(0, height_),
                         direct ? outRight : reorder_buffer_.rowRange(height_, 2 * height_)};
    const uchar* before[2] = {planes[0].data, planes[1].data};
    static const int kFromTo[] = {0, 0, 2, 1};
    cv::mixChannels(&pairs, 1, planes, 2, kFromTo, 2);
    if (planes[0].data != before[0] || planes[1].data != before[1]) {
      KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::ImgFormat Error");
      return ERRCODE_POINTER;
    }
    if (direct) return ERRCODE_OK;
    inLeft = planes[0];
    inRight = planes[1];
  } else {
    const int unit = block_to_line_->unit_bytes();
    const int unitType = unit == 2 ? CV_16UC1 : CV_8UC1;
    const int unitsPerRow = width_ / width_divisor_;
    // A copy conversion de-interleaves straight into the outputs. 2-byte
    // units are written through 16-bit headers, so that needs outputs at
    // even addresses and steps; otherwise the work planes are used.
    const bool direct =
        split_to_output_ &&
        (unit == 1 || ((reinterpret_cast<uintptr_t>(outLeft.data) | reinterpret_cast<uintptr_t>(outRight.data) |
                        outLeft.step[0]) % 2 == 0));
    cv::Mat left = direct ? outLeft : reorder_buffer_.rowRange(0, height_);
    cv::Mat right = direct ? outRight : reorder_buffer_.rowRange(height_, 2 * height_);
    cv::Mat leftUnits(height_, unitsPerRow, unitType, left.data, left.step[0]);
    cv::Mat rightUnits(height_, unitsPerRow, unitType, right.data, right.step[0]);
    if (!block_to_line_->Process(frame, leftUnits, rightUnits)) {
      KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::ImgFormat Error");
      return ERRCODE_POINTER;
    }
    if (direct) return ERRCODE_OK;
    inLeft = left;
    inRight = right;
  }

  if (!format_processor_->Process(inLeft, outLeft)) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::ImgFormat Error");
    return ERRCODE_POINTER;
  }
  if (!format_processor_->Process(inRight, outRight)) {
    KELVO_LOG(LOG_WARN, "StereoImgProcessor::Process::ImgFormat Error");
    return ERRCODE_POINTER;
  }
  return ERRCODE_OK;
}

std::shared_ptr<StereoImgProcessor> CreateStereoImgProcessor(const StereoImgConfig& config, int* error) {
  int result = StereoImgProcessor::ValidateConfig(config);
  std::shared_ptr<StereoImgProcessor> processor;
  if (result == ERRCODE_OK) {
    try {
      processor = std::make_shared<StereoImgProcessor>(config);
    } catch (const std::exception& e) {  // std::bad_alloc, or cv::Exception from an allocation
      KELVO_LOG(LOG_WARN, "CreateStereoImgProcessor: " << e.what());
      result = ERRCODE_OUTOFMEMORY;
    }
  }
  if (error != nullptr) *error = result;
  return processor;
}

std::shared_ptr<StereoImgProcessor> CreateStereoImgProcessor(int width, int height, int outputFormat,
                                                             int reorderMode, int inputFormat, int* error) {
  StereoImgConfig config;
  config.full_width = width;
  config.full_height = height;
  config.roi_left = ImageRect{0, 0, width, height};
  config.roi_right = config.roi_left;
  config.roi_mode = true;
  config.output_format = outputFormat;
  config.reorder_mode = reorderMode;
  config.input_format = inputFormat;
  return CreateStereoImgProcessor(config, error);
}

}  // namespace Kelvo
