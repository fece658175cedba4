// The stereo image processor: turns one raw frame as a device sends it into
// a left and a right image in the host's output format, writing straight
// into the caller's memory.
//
// A device object makes one with CreateStereoImgProcessor whenever the
// image size, the regions of interest, the output format or the sample
// layout change, and replaces the old one as a whole (processors are never
// reconfigured). The output layout (region-size or full images) may be
// chosen per call. Hold it in a std::shared_ptr: a conversion that copied the
// pointer keeps the old processor alive until it returns, so the owner can
// swap in a new one at any time without waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <opencv2/core.hpp>

#include "imgproc/img_block_to_line.h"
#include "imgproc/img_format_processor.h"

namespace Kelvo {

// The two output addresses of one frame. FrameImages begins with the same
// two members and may be passed in its place.
struct StereoImagePtrs {
  uint8_t* left;
  uint8_t* right;
};

// A rectangle in pixels within the full image.
struct ImageRect {
  int x;
  int y;
  int width;
  int height;
};

// Everything a processor is made from.
struct StereoImgConfig {
  // The full image size the host asked for, in pixels per eye.
  int full_width = 0;
  int full_height = 0;
  // Where each eye's region of interest lies in the full image. The frame
  // carries images of the regions' size (both regions must have the same
  // width and height, and lie inside the full image).
  ImageRect roi_left{};
  ImageRect roi_right{};
  // The output layout of the Process calls that do not choose one:
  // true: each output is the region's size, rows packed.
  // false: each output is the full image, rows packed; only the region's
  // rectangle is written, the other pixels keep what the caller's buffer held.
  bool roi_mode = false;
  int output_format = OUTPUT_GRAY;    // OutputFormat
  int reorder_mode = REORDER_NONE;    // ReorderMode
  int input_format = PIXEL_MONO8;     // InputPixelFormat
};

// The abstract processor interface.
class ImgProcessor {
 public:
  virtual ~ImgProcessor() = 0;
  virtual int Process(const uint8_t* frame, size_t frameBytes, const StereoImagePtrs* dst) = 0;
  virtual int GetOutputChannels() = 0;
};

class StereoImgProcessor : public ImgProcessor {
 public:
  // Use CreateStereoImgProcessor: it refuses what this constructor cannot
  // serve. The constructor expects a config that ValidateConfig accepted.
  explicit StereoImgProcessor(const StereoImgConfig& config);
  ~StereoImgProcessor() override;
  StereoImgProcessor(const StereoImgProcessor&) = delete;
  StereoImgProcessor& operator=(const StereoImgProcessor&) = delete;

  // Converts one raw frame into dst->left and dst->right, each
  // GetOutputImageBytes() bytes (see StereoImgConfig::roi_mode), rows packed.
  // frameBytes is the length of the frame buffer; the frame must hold at
  // least GetInputFrameBytes() bytes (more is allowed: a laser kind's data
  // block follows the images). Blocks only on another Process call of the
  // same processor (calls are serialised inside); no allocation once warm.
  // Runs on: any thread, typically the video worker with the jitter lock
  // held, or a host thread grabbing a frame.
  // Returns:
  //   ERRCODE_OK          both images written;
  //   ERRCODE_POINTER     frame, dst, dst->left or dst->right null (nothing
  //                       written), or a conversion failed (when the left
  //                       image failed the right one is untouched);
  //   ERRCODE_BUFFER_SIZE frameBytes below GetInputFrameBytes() (nothing written).
  // Never throws.
  int Process(const uint8_t* frame, size_t frameBytes, const StereoImagePtrs* dst) override;
  // The same with the output layout chosen for this call: roiMode true,
  // region-size images; false, full images with the region's rectangle
  // written (StereoImgConfig::roi_mode). Each output takes
  // GetOutputImageBytes(roiMode) bytes.
  int Process(const uint8_t* frame, size_t frameBytes, const StereoImagePtrs* dst, bool roiMode);

  // Channels of each output image: 1 (gray, raw) or 3 (BGR).
  int GetOutputChannels() override { return output_channels_; }
  // Bytes the images take in one raw frame: 2 x region width x height x
  // input bytes per pixel.
  size_t GetInputFrameBytes() const { return input_frame_bytes_; }
  // Bytes of each output image, in the configured layout or in the one given.
  size_t GetOutputImageBytes() const { return GetOutputImageBytes(config_.roi_mode); }
  size_t GetOutputImageBytes(bool roiMode) const { return roiMode ? roi_image_bytes_ : full_image_bytes_; }
  const StereoImgConfig& config() const { return config_; }

  // Replaces the one-image converter (tests provoke OpenCV errors with it).
  void SetFormatProcessorForTesting(std::shared_ptr<ImgFormatProcessor> formatProcessor) {
    format_processor_ = std::move(formatProcessor);
  }

  // ERRCODE_OK when a processor can be made for config, else ERRCODE_INVALIDARG:
  // non-positive sizes; sizes whose two full images plus a 64 KiB laser block
  // do not fit an int; regions of different sizes or outside the full image;
  // format values outside their enumerations; RAW output from BGR24 or YUYV;
  // a layout that cannot carry the sample format (BGR24 interleaved, 2-byte
  // formats in pairs); a tiled frame whose size is not a multiple of 16 x 8;
  // an odd width for pairs and for YUYV.
  static int ValidateConfig(const StereoImgConfig& config);

 private:
  // The output view of one eye over the caller's memory: the packed image
  // (ROI mode) or the region's rectangle in the full image.
  cv::Mat OutputView(uint8_t* data, const ImageRect& roi, bool roiMode) const;
  int Convert(const uint8_t* frame, const StereoImagePtrs* dst, bool roiMode);

  const StereoImgConfig config_;
  std::shared_ptr<ImgFormatProcessor> format_processor_;  // converts one plane; both eyes
  std::shared_ptr<ImgBlockToLine> block_to_line_;         // the de-interleaver; empty for REORDER_NONE
  int width_;             // region width, pixels
  int height_;            // region height, pixels
  int input_bytes_;       // bytes per input pixel
  int output_channels_;   // 1 or 3
  bool reorder_;          // the frame is de-interleaved before conversion
  int width_divisor_;     // 1, or 2 for REORDER_ALTERNATE_PAIRS
  // De-interleave paths that skip the reorder buffer:
  bool split_to_output_;      // a copy conversion: de-interleave straight into the outputs
  bool first_byte_split_;     // 2-byte units of which only the first byte is used (16-bit
                              // Bayer, YUYV to gray): one pass picks them out of the frame
  size_t input_frame_bytes_;
  size_t roi_image_bytes_;   // one output image, region size
  size_t full_image_bytes_;  // one output image, full size
  // Work planes, made once here and reused by every frame: the left plane
  // in rows [0, height_), the right plane in rows [height_, 2 x height_).
  cv::Mat reorder_buffer_;
  std::mutex process_mutex_;  // serialises Process: the work planes are shared
};

// Makes a processor for config. Returns null when ValidateConfig refuses the
// config (ERRCODE_INVALIDARG) or memory runs out (ERRCODE_OUTOFMEMORY); the
// code is written to *error when error is not null. Never throws.
std::shared_ptr<StereoImgProcessor> CreateStereoImgProcessor(const StereoImgConfig& config,
                                                             int* error = nullptr);

// The same for a packed (ROI mode) processor of width x height per eye.
std::shared_ptr<StereoImgProcessor> CreateStereoImgProcessor(int width, int height, int outputFormat,
                                                             int reorderMode, int inputFormat,
                                                             int* error = nullptr);

}  // namespace Kelvo
