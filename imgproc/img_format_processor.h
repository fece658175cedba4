// One-image format conversion of the stereo image processor: the sample
// formats a device sends, the output formats a host asks for, and the
// conversion that joins them (OpenCV colour codes or the library's own
// negative codes).
#pragma once

#include <opencv2/core.hpp>

namespace Kelvo {

// The host's output format (the int third argument of InitDevice).
enum OutputFormat : int {
  OUTPUT_GRAY = 0,  // one-channel gray
  OUTPUT_RAW = 1,   // one-channel raw sensor samples
  OUTPUT_BGR = 2,   // three-channel B, G, R
};

// The sample format of each image in a raw frame.
enum InputPixelFormat : int {
  PIXEL_MONO8 = 0,        // 1 byte: 8-bit gray
  PIXEL_BAYER_GR8 = 1,    // 1 byte: 8-bit Bayer mosaic, GR phase
  PIXEL_BGR24 = 2,        // 3 bytes: B, G, R
  PIXEL_YUYV = 3,         // 2 bytes: YUYV 4:2:2 (Y0 U Y1 V)
  PIXEL_SHORT_BAYER = 4,  // 2 bytes: 16-bit Bayer mosaic; only the first byte is used
};

// The library's own conversion codes; every other code is an OpenCV colour
// conversion code handed to cv::cvtColor.
enum ConvertCode : int {
  CONVERT_NONE = -1,               // no conversion exists for the pair of formats
  CONVERT_COPY = -3,               // copied unchanged
  CONVERT_SHORT_BAYER_GRAY = -4,   // first byte of each sample, then BayerGR -> gray
  CONVERT_SHORT_BAYER_BGR = -5,    // first byte of each sample, then BayerGR -> BGR (edge aware)
  CONVERT_SHORT_BAYER_RAW = -6,    // first byte of each sample, copied
};

// Looks up the conversion table. On success returns true and sets
// *inputBytes (bytes per input pixel), *code and *outputChannels. Returns false
// for pairs without a conversion (RAW from BGR24 or YUYV) and for values
// outside the two enumerations; the outputs are then left unchanged.
bool LookupConversion(int outputFormat, int inputFormat, int* inputBytes, int* code,
                      int* outputChannels);

// Extracts the first byte of every 2-byte sample of src (8-bit, two channels)
// into dst (8-bit, one channel, same size). dst is written in place when it
// already has that size and type (a view over caller memory stays a view).
// May throw cv::Exception.
void ShortBayerTo8Bit(const cv::Mat& src, cv::Mat& dst);

// Converts one input image into one output image by a conversion code.
// Owns a scratch plane for the 16-bit Bayer codes, made once at construction
// and reused by every call, so a warm processor allocates nothing.
// Not thread-safe: one Process call at a time (the scratch plane is shared).
class ImgFormatProcessor {
 public:
  // width x height: the image size every Process call converts.
  ImgFormatProcessor(int width, int height, int code);
  virtual ~ImgFormatProcessor() = default;
  ImgFormatProcessor(const ImgFormatProcessor&) = delete;
  ImgFormatProcessor& operator=(const ImgFormatProcessor&) = delete;

  // Converts src into dst. dst must already be a header over the output
  // memory with the result's size and type: it is written in place, and a
  // conversion that would have to reallocate it (wrong size or type) is
  // reported as false instead of silently writing a private copy.
  // Returns false for empty images and a missing conversion; may throw
  // cv::Exception, which the caller catches.
  bool Process(const cv::Mat& src, cv::Mat& dst);

  int code() const { return code_; }

 private:
  // cvtColor by a Bayer code into dst, through demosaic_plane_ where
  // OpenCV cannot write dst in place.
  bool Demosaic(const cv::Mat& src, cv::Mat& dst, int code);

  int code_;
  int width_;
  int height_;
  cv::Mat short_bayer_plane_;  // width_ x height_ CV_8UC1; the 16-bit Bayer codes only
  cv::Mat demosaic_plane_;     // packed BGR result of the edge-aware demosaic, made on first
                               // use for a destination with gaps between rows, then reused
};

}  // namespace Kelvo
