// Frame delivery of the device object: push to the host's callback through
// the image buffer pool, grab and snap, conversions against plain OpenCV,
// regions of interest, refused frames, and the host switching callbacks while
// frames are delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "api/kelvo_errors.h"
#include "device/image_buffer_pool.h"
#include "device/kelvo_interface_impl.h"
#include "imgproc/img_block_to_line.h"
#include "imgproc/img_format_processor.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/device/test_kind.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/support/log_recorder.h"
#include "utility/osal.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 32;
constexpr int kHeight = 16;

// A test kind whose InitDevice is the common step alone.
class DeliveryKind : public TestKind {
 public:
  explicit DeliveryKind(int deviceVersion = 0) : TestKind(deviceVersion) {}
  int InitDevice(int width, int height, int outputFormat, int deviceVersion, const char* address) override {
    return InitializeDevice(width, height, outputFormat, deviceVersion, address);
  }
  using KelvoInterfaceImpl::CreateImageProcessor;
  using KelvoInterfaceImpl::CurrentImageBufferPool;
  using KelvoInterfaceImpl::debug_mode_;
};

// A kind whose conversion throws, as an OpenCV error in a kind's ProcessFrame would.
class ThrowingKind : public DeliveryKind {
 protected:
  int ProcessFrame(FrameImages*, VCMFrameBuffer*) override { throw std::runtime_error("conversion"); }
};

std::unique_ptr<VCMFrameBuffer> MakeFrame(const Bytes& bytes, uint32_t timeStamp = 0) {
  auto frame = std::make_unique<VCMFrameBuffer>(nullptr, bytes.size(), bytes.size());
  if (!bytes.empty()) std::memcpy(frame->Data(), bytes.data(), bytes.size());
  frame->Length() = bytes.size();
  frame->SetTimeStamp(timeStamp);
  return frame;
}

Bytes Pattern(size_t bytes, uint8_t seed) {
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 5) * 13);
  return out;
}

// --- reference: the device layouts and plain OpenCV conversions -------------------------

int InputBytesPerPixel(int inputFormat) { return inputFormat == PIXEL_YUYV ? 2 : 1; }

// The frame a device of this layout sends for two planes of w x h pixels.
Bytes Interleave(int reorder, int bpp, int w, int h, const Bytes& left, const Bytes& right) {
  Bytes frame;
  frame.reserve(left.size() * 2);
  if (reorder == REORDER_NONE) {
    frame = left;
    frame.insert(frame.end(), right.begin(), right.end());
    return frame;
  }
  const size_t unit = reorder == REORDER_ALTERNATE_PAIRS ? 2 * bpp : bpp;
  auto pushUnit = [&](size_t unitIndex) {
    frame.insert(frame.end(), left.begin() + unitIndex * unit, left.begin() + (unitIndex + 1) * unit);
    frame.insert(frame.end(), right.begin() + unitIndex * unit, right.begin() + (unitIndex + 1) * unit);
  };
  if (reorder == REORDER_TILE_16X8) {
    const int tilesPerRow = w / 16;
    const int tiles = (w * h) / (16 * 8);
    for (int i = 0; i < tiles; ++i) {
      const int r = i / tilesPerRow;
      const int c = i % tilesPerRow;
      for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 16; ++k) pushUnit(static_cast<size_t>((r * 8 + j) * w + c * 16 + k));
    }
    return frame;
  }
  for (size_t u = 0; u < left.size() / unit; ++u) pushUnit(u);
  return frame;
}

Bytes ReferenceConvert(int inputFormat, int outputFormat, int w, int h, const Bytes& plane) {
  const int bpp = InputBytesPerPixel(inputFormat);
  cv::Mat in(h, w, CV_8UC(bpp), const_cast<uint8_t*>(plane.data()));
  cv::Mat out;
  const bool bgr = outputFormat == OUTPUT_BGR;
  switch (inputFormat) {
    case PIXEL_MONO8:
      if (bgr) cv::cvtColor(in, out, cv::COLOR_GRAY2BGR); else out = in.clone();
      break;
    case PIXEL_BAYER_GR8:
      cv::cvtColor(in, out, bgr ? cv::COLOR_BayerGR2BGR_EA : cv::COLOR_BayerGR2GRAY);
      break;
    case PIXEL_YUYV:
      cv::cvtColor(in, out, bgr ? cv::COLOR_YUV2BGR_YUY2 : cv::COLOR_YUV2GRAY_YUY2);
      break;
  }
  return Bytes(out.data, out.data + out.total() * out.elemSize());
}

// --- what the host's callback received ----------------------------------------------

struct Delivery {
  KelvoEvent_t event;
  bool flag;
  void* data;
  int64_t size;
  uint64_t index;
  Bytes bytes;  // copy of the buffer's first `size` bytes
};

struct Recorder {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  KelvoInterfaceImpl* releaseFrom = nullptr;  // set: every frame is given back inside the callback

  static void Callback(KelvoEvent_t event, bool flag, void* data, int64_t size, uint64_t index, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Delivery d{event, flag, data, size, index, {}};
    if (data != nullptr && size > 0) d.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->deliveries.push_back(std::move(d));
    }
    if (self->releaseFrom != nullptr && data != nullptr) self->releaseFrom->ReleaseImageBuffer(index);
  }
  std::vector<Delivery> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(deliveries, {});
  }
};

class FrameDeliveryTest : public ::testing::Test {
 protected:
  // A device opened at kWidth x kHeight, streaming.
  void Open(int deviceVersion, int outputFormat) {
    kind_ = std::make_unique<DeliveryKind>(deviceVersion);
    session_ = kind_->AttachSession();
    ASSERT_EQ(kind_->InitDevice(kWidth, kHeight, outputFormat, deviceVersion, "127.0.0.1"), 0);
    kind_->streaming_ = true;
  }
  void Push() { session_->RaiseEvent(EVENT_FRAME, frame_.get()); }

  std::unique_ptr<DeliveryKind> kind_;
  FakeCaptureSession* session_ = nullptr;
  Recorder recorder_;
  // A gray frame of the Ethernet laser layout 7 (left then right, 8-bit).
  std::unique_ptr<VCMFrameBuffer> frame_ =
      MakeFrame(Interleave(REORDER_NONE, 1, kWidth, kHeight, Pattern(kWidth * kHeight, 1), Pattern(kWidth * kHeight, 2)));
};

// --- conversions: every DeviceVersion against plain OpenCV ------------------------------

TEST_F(FrameDeliveryTest, EveryDeviceVersionConvertsByteExactByPushAndByGrab) {
  struct Case {
    int version, reorder, input;
  };
  const Case cases[] = {
      {0, REORDER_NONE, PIXEL_BAYER_GR8},        {1, REORDER_TILE_16X8, PIXEL_YUYV},
      {2, REORDER_ALTERNATE, PIXEL_MONO8},       {3, REORDER_ALTERNATE_PAIRS, PIXEL_MONO8},
      {4, REORDER_ALTERNATE_WIDE, PIXEL_YUYV},   {5, REORDER_ALTERNATE_PAIRS, PIXEL_MONO8},
      {6, REORDER_ALTERNATE_WIDE, PIXEL_YUYV},   {7, REORDER_NONE, PIXEL_MONO8},
  };
  for (const Case& c : cases) {
    for (const int format : {int(OUTPUT_GRAY), int(OUTPUT_BGR)}) {
      SCOPED_TRACE("version " + std::to_string(c.version) + " format " + std::to_string(format));
      Open(c.version, format);
      const int bpp = InputBytesPerPixel(c.input);
      const Bytes left = Pattern(size_t(kWidth) * kHeight * bpp, 11);
      const Bytes right = Pattern(size_t(kWidth) * kHeight * bpp, 97);
      auto frame = MakeFrame(Interleave(c.reorder, bpp, kWidth, kHeight, left, right), 1234);
      const Bytes wantLeft = ReferenceConvert(c.input, format, kWidth, kHeight, left);
      const Bytes wantRight = ReferenceConvert(c.input, format, kWidth, kHeight, right);
      const int64_t frameBytes = int64_t(wantLeft.size()) * 2;
      EXPECT_EQ(kind_->GetOutputFrameSize(), frameBytes);

      // Push: left image at offset 0, right image right after it.
      ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
      session_->RaiseEvent(EVENT_FRAME, frame.get());
      const std::vector<Delivery> got = recorder_.Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].event, EVENT_FRAME);
      EXPECT_TRUE(got[0].flag);  // images present
      ASSERT_EQ(got[0].size, frameBytes);
      EXPECT_EQ(Bytes(got[0].bytes.begin(), got[0].bytes.begin() + wantLeft.size()), wantLeft);
      EXPECT_EQ(Bytes(got[0].bytes.begin() + wantLeft.size(), got[0].bytes.end()), wantRight);

      // Grab into the host's own buffers.
      ASSERT_EQ(kind_->RegisterEventCallback(false, nullptr, nullptr), 0);
      session_->QueueFrame(frame.get());
      Bytes hostLeft(wantLeft.size()), hostRight(wantRight.size());
      FrameImages out;
      out.left = hostLeft.data();
      out.right = hostRight.data();
      int timeStamp = 0, frameNumber = -1;
      EXPECT_EQ(kind_->GrabImage(&out, &timeStamp, &frameNumber, 100), 0);
      EXPECT_EQ(hostLeft, wantLeft);
      EXPECT_EQ(hostRight, wantRight);
      EXPECT_EQ(timeStamp, 1234);
      EXPECT_EQ(frameNumber, 0);
      EXPECT_EQ(session_->ReleasedFrames(), std::vector<VCMFrameBuffer*>{frame.get()});
      kind_.reset();
    }
  }
}

TEST_F(FrameDeliveryTest, RegionsPlaceImagesInFullImagesOrDeliverThemPacked) {
  Open(7, OUTPUT_GRAY);
  const RoiRect roiLeft{4, 2, 24, 12};
  const RoiRect roiRight{6, 3, 24, 12};
  const Bytes left = Pattern(24 * 12, 21), right = Pattern(24 * 12, 55);
  auto frame = MakeFrame(Interleave(REORDER_NONE, 1, 24, 12, left, right));
  kind_->roi_left_ = roiLeft;
  kind_->roi_right_ = roiRight;

  // Full-image mode: only the rectangle is written, the rest keeps the host's bytes.
  ASSERT_EQ(kind_->CreateImageProcessor(OUTPUT_GRAY, 7), 0);
  EXPECT_EQ(kind_->GetOutputFrameSize(), kWidth * kHeight * 2);
  Bytes hostLeft(kWidth * kHeight, 0xCD), hostRight(kWidth * kHeight, 0xCD);
  FrameImages out;
  out.left = hostLeft.data();
  out.right = hostRight.data();
  int ts = 0, fn = 0;
  session_->QueueFrame(frame.get());
  ASSERT_EQ(kind_->GrabImage(&out, &ts, &fn, 100), 0);
  auto expectPlaced = [](const Bytes& image, const RoiRect& roi, const Bytes& plane) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool inside = x >= roi.x && x < roi.x + roi.width && y >= roi.y && y < roi.y + roi.height;
        const uint8_t want = inside ? plane[size_t(y - roi.y) * roi.width + (x - roi.x)] : 0xCD;
        ASSERT_EQ(image[size_t(y) * kWidth + x], want) << x << "," << y;
      }
    }
  };
  expectPlaced(hostLeft, roiLeft, left);
  expectPlaced(hostRight, roiRight, right);

  // Region mode: packed region-size images, and the frame size says so.
  kind_->roi_mode_ = true;
  ASSERT_EQ(kind_->CreateImageProcessor(OUTPUT_GRAY, 7), 0);
  EXPECT_EQ(kind_->GetOutputFrameSize(), 24 * 12 * 2);
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  session_->RaiseEvent(EVENT_FRAME, frame.get());
  const std::vector<Delivery> got = recorder_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 24 * 12 * 2);
  Bytes both = left;
  both.insert(both.end(), right.begin(), right.end());
  EXPECT_EQ(got[0].bytes, both);
}

TEST_F(FrameDeliveryTest, RegionOutsideTheImageIsRefusedAndNothingIsConverted) {
  Open(7, OUTPUT_GRAY);
  kind_->roi_left_ = RoiRect{20, 10, 24, 12};  // reaches past 32 x 16
  kind_->roi_right_ = RoiRect{0, 0, 24, 12};
  EXPECT_EQ(kind_->CreateImageProcessor(OUTPUT_GRAY, 7), ERRCODE_INVALIDARG);

  session_->QueueFrame(frame_.get());
  Bytes host(kWidth * kHeight * 2, 0xCD);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + kWidth * kHeight;
  int ts = 0, fn = 0;
  EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 100), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(session_->CallCount("GetFrame"), 0);  // the frame stays with the session
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  Push();
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_EQ(host, Bytes(kWidth * kHeight * 2, 0xCD));
}

TEST(FrameDeliveryInit, GeometryTheProcessorCannotServeIsRefusedBeforeOpening) {
  struct Case {
    int width, height, format, version;
  };
  const Case cases[] = {
      {0, 16, OUTPUT_GRAY, 0},          // no width
      {32, -16, OUTPUT_GRAY, 0},        // negative height
      {65536, 65536, OUTPUT_BGR, 0},    // buffers would overflow an int
      {32, 16, OUTPUT_RAW, 1},          // no raw output from YUYV samples
      {32, 16, 7, 7},                   // no such output format
  };
  for (const Case& c : cases) {
    DeliveryKind kind(c.version);
    kind.AttachSession();
    EXPECT_EQ(kind.InitDevice(c.width, c.height, c.format, c.version, "x"), ERRCODE_INVALIDARG)
        << c.width << "x" << c.height << " format " << c.format;
  }
}

TEST(FrameDeliveryInit, VersionToBeDetectedMakesNoProcessor) {
  DeliveryKind kind(8);
  FakeCaptureSession* session = kind.AttachSession();
  ASSERT_EQ(kind.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, "x"), 0);
  kind.streaming_ = true;
  Bytes host(kWidth * kHeight * 2);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + kWidth * kHeight;
  int ts = 0, fn = 0;
  EXPECT_EQ(kind.GrabImage(&out, &ts, &fn, 10), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(kind.SnapImage(&out, &ts, &fn, 10), ERRCODE_NOT_INITIALIZED);
  EXPECT_TRUE(session->SentPackets().empty());

  // Pushed frames find nothing to convert with: dropped, other events pass.
  Recorder recorder;
  ASSERT_EQ(kind.RegisterEventCallback(true, &Recorder::Callback, &recorder), 0);
  auto frame = MakeFrame(Bytes(kWidth * kHeight * 2));
  session->RaiseEvent(EVENT_FRAME, frame.get());
  session->RaiseEvent(EVENT_STOPPED, nullptr);
  const std::vector<Delivery> got = recorder.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, EVENT_STOPPED);
  EXPECT_EQ(got[0].index, 2u);
  EXPECT_EQ(kind.ReleaseImageBuffer(1), ERRCODE_NOT_INITIALIZED);  // no pool yet
}

// --- push delivery ---------------------------------------------------------------------

TEST_F(FrameDeliveryTest, EveryPassedEventCountsAndIndexesStartAgainAfterReEnabling) {
  kelvo_test::LogRecorder log;
  Open(7, OUTPUT_GRAY);
  Push();  // callback not registered yet: the session keeps no callback at all
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  kind_->streaming_ = false;
  Push();  // stream off: dropped, not counted
  kind_->streaming_ = true;
  session_->RaiseEvent(EVENT_STARTED, nullptr);
  Push();
  session_->RaiseEvent(EVENT_FRAME, nullptr);  // a frame event without a frame: dropped, not counted
  Push();
  ASSERT_EQ(kind_->RegisterEventCallback(false, nullptr, nullptr), 0);
  EXPECT_FALSE(session_->HasEventCallback());
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  Push();

  const std::vector<Delivery> got = recorder_.Take();
  ASSERT_EQ(got.size(), 4u);
  const int64_t frameBytes = kWidth * kHeight * 2;
  struct Want {
    KelvoEvent_t event;
    bool withData;
    int64_t size;
    uint64_t index;
  };
  const Want want[] = {{EVENT_STARTED, false, 0, 1},
                       {EVENT_FRAME, true, frameBytes, 2},
                       {EVENT_FRAME, true, frameBytes, 3},
                       {EVENT_FRAME, true, frameBytes, 1}};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].event, want[i].event);
    EXPECT_EQ(got[i].data != nullptr, want[i].withData);
    EXPECT_EQ(got[i].flag, want[i].withData);  // debug mode for frames, the session's false otherwise
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].index, want[i].index);
  }
  // Both dropped frames are counted: logged at the first and the second drop.
  EXPECT_EQ(log.Count("Internal: Frame Dropped, Stream Off"), 2u);
}

// Switched on without a callback, frames would reach neither a callback nor
// a grab: refused, and the callback registered before keeps its frames.
TEST_F(FrameDeliveryTest, NullCallbackIsRefusedAndDeliveryStaysAsItWas) {
  Open(7, OUTPUT_GRAY);
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  EXPECT_EQ(kind_->RegisterEventCallback(true, nullptr, &recorder_), ERRCODE_POINTER);
  Push();
  EXPECT_EQ(recorder_.Take().size(), 1u);
}

TEST_F(FrameDeliveryTest, ExhaustedPoolDropsFramesUntilTheHostGivesOneBack) {
  Open(7, OUTPUT_GRAY);
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  for (int i = 0; i < 64; ++i) Push();
  std::vector<Delivery> held = recorder_.Take();
  ASSERT_EQ(held.size(), 64u);
  std::set<void*> distinct;
  for (const Delivery& d : held) distinct.insert(d.data);
  EXPECT_EQ(distinct.size(), 64u);

  Push();  // index 65: no buffer left, no callback
  EXPECT_TRUE(recorder_.Take().empty());

  EXPECT_EQ(kind_->ReleaseImageBuffer(9999), 0);  // unknown index: ignored
  Push();
  EXPECT_TRUE(recorder_.Take().empty());

  EXPECT_EQ(kind_->ReleaseImageBuffer(10), 0);
  EXPECT_EQ(kind_->ReleaseImageBuffer(10), 0);  // twice: the buffer comes back once
  EXPECT_EQ(kind_->ReleaseImageBuffer(3), 0);
  Push();
  Push();
  Push();
  const std::vector<Delivery> got = recorder_.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, held[9].data);  // first released, first reused
  EXPECT_EQ(got[1].data, held[2].data);
  EXPECT_EQ(got[0].index, 67u);  // 65 and 66 were dropped, yet counted
  EXPECT_EQ(got[1].index, 68u);
}

TEST_F(FrameDeliveryTest, BuffersHeldAcrossReEnablingAreNeitherLostNorHandedOutTwice) {
  Open(7, OUTPUT_GRAY);
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  Push();  // index 1, held by the host
  const std::vector<Delivery> first = recorder_.Take();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_EQ(kind_->RegisterEventCallback(false, nullptr, nullptr), 0);
  EXPECT_EQ(kind_->ReleaseImageBuffer(1), ERRCODE_FAILED);  // refused while disabled: still held
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  for (int i = 0; i < 63; ++i) Push();  // indexes 1..63 again
  const std::vector<Delivery> second = recorder_.Take();
  ASSERT_EQ(second.size(), 63u);
  EXPECT_EQ(second[0].index, 1u);
  std::set<void*> distinct{first[0].data};
  for (const Delivery& d : second) distinct.insert(d.data);
  EXPECT_EQ(distinct.size(), 64u);  // the held buffer was never handed out again
  Push();
  EXPECT_TRUE(recorder_.Take().empty());  // all 64 in use: none was lost

  // Both buffers under index 1 come back, one per release.
  EXPECT_EQ(kind_->ReleaseImageBuffer(1), 0);
  EXPECT_EQ(kind_->ReleaseImageBuffer(1), 0);
  Push();
  Push();
  Push();
  const std::vector<Delivery> third = recorder_.Take();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].data, first[0].data);
  EXPECT_EQ(third[1].data, second[0].data);
}

// The buffer the host holds stays the host's until it gives it back: neither
// switching the region mode, nor resetting the regions (even to the same
// ones), nor initialising the device again frees it, writes into it or hands
// it to another frame.
TEST_F(FrameDeliveryTest, HeldBufferOutlivesEveryReplacementOfThePool) {
  Open(7, OUTPUT_GRAY);
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  Push();
  const std::vector<Delivery> first = recorder_.Take();
  ASSERT_EQ(first.size(), 1u);
  const Delivery held = first[0];
  const auto* bytes = static_cast<const uint8_t*>(held.data);
  auto expectUntouched = [&](const char* after) {
    EXPECT_EQ(Bytes(bytes, bytes + held.bytes.size()), held.bytes) << "after " << after;
  };
  auto other = MakeFrame(Interleave(REORDER_NONE, 1, kWidth, kHeight, Pattern(kWidth * kHeight, 61),
                                    Pattern(kWidth * kHeight, 62)));
  auto pushOthers = [&](const char* after) {
    for (int i = 0; i < 10; ++i) session_->RaiseEvent(EVENT_FRAME, other.get());
    for (const Delivery& d : recorder_.Take()) {
      EXPECT_NE(d.data, held.data) << "after " << after;
      EXPECT_EQ(kind_->ReleaseImageBuffer(d.index), 0);
    }
    expectUntouched(after);
  };

  ASSERT_EQ(kind_->SetImageRoiMode(true), 0);
  pushOthers("SetImageRoiMode");
  ASSERT_EQ(kind_->ResetValidROI(0, 0, 0, 0, kWidth, kHeight), 0);
  pushOthers("ResetValidROI");
  ASSERT_EQ(kind_->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 7, "127.0.0.1"), 0);
  pushOthers("InitDevice");
  EXPECT_EQ(kind_->ReleaseImageBuffer(held.index), 0);
  EXPECT_EQ(session_->CallCount("Stop"), 1);  // once, by ResetValidROI; not by the region mode
}

// The pool's memory is backed before frames are pushed through it: when a
// callback is registered, and for a pool made (a new geometry) while one is.
// Grabs never use the pool: without a callback its buffers stay unbacked.
TEST_F(FrameDeliveryTest, PoolIsBackedForPushedFramesOnly) {
  Open(7, OUTPUT_GRAY);
  EXPECT_EQ(kind_->CurrentImageBufferPool()->FreshCountForTesting(), ImageBufferPool::kInitialBuffers);
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  EXPECT_EQ(kind_->CurrentImageBufferPool()->FreshCountForTesting(), 0u);
  ASSERT_EQ(kind_->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 7, "127.0.0.1"), 0);
  EXPECT_EQ(kind_->CurrentImageBufferPool()->FreshCountForTesting(), 0u);
  Push();
  const std::vector<Delivery> pushed = recorder_.Take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].bytes, Bytes(frame_->Data(), frame_->Data() + frame_->Length()));
  EXPECT_EQ(kind_->ReleaseImageBuffer(pushed[0].index), 0);
  ASSERT_EQ(kind_->RegisterEventCallback(false, nullptr, nullptr), 0);
  ASSERT_EQ(kind_->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 7, "127.0.0.1"), 0);
  EXPECT_EQ(kind_->CurrentImageBufferPool()->FreshCountForTesting(), ImageBufferPool::kInitialBuffers);
}

// Refused regions change nothing: the regions, the processor (grabs go on)
// and the device (nothing is sent).
TEST_F(FrameDeliveryTest, RefusedRegionsChangeNothing) {
  Open(7, OUTPUT_GRAY);
  struct Case {
    const char* name;
    std::function<int(KelvoInterfaceImpl&)> call;
  };
  const Case cases[] = {
      {"ResetValidROI past the right edge", [](KelvoInterfaceImpl& k) { return k.ResetValidROI(20, 0, 0, 0, 16, 16); }},
      {"ResetValidROI past the bottom", [](KelvoInterfaceImpl& k) { return k.ResetValidROI(0, 8, 0, 0, 32, 16); }},
      {"SetHardwareROI past the right edge", [](KelvoInterfaceImpl& k) { return k.SetHardwareROI(0, 0, 20, 0, 16, 16); }},
      {"SetHardwareROI larger than the image",
       [](KelvoInterfaceImpl& k) { return k.SetHardwareROI(0, 0, 0, 0, 640, 480); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*kind_), ERRCODE_INVALIDARG);
    EXPECT_TRUE(session_->SentPackets().empty());
    EXPECT_EQ(session_->CallCount("Stop"), 0);
    EXPECT_EQ(kind_->roi_left_.width, kWidth);
    Bytes host(kWidth * kHeight * 2);
    FrameImages out;
    out.left = host.data();
    out.right = host.data() + kWidth * kHeight;
    int ts = 0, fn = 0;
    session_->QueueFrame(frame_.get());
    EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 100), 0);
    EXPECT_EQ(Bytes(host.begin(), host.begin() + kWidth * kHeight), Pattern(kWidth * kHeight, 1));
  }
}

// What the host's callback does with the device, and what came of it.
struct CallingHost {
  KelvoInterfaceImpl* device = nullptr;
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> results;
  int frames = 0;

  static void Callback(KelvoEvent_t event, bool, void* data, int64_t, uint64_t index, void* user) {
    auto* self = static_cast<CallingHost*>(user);
    if (event != EVENT_FRAME || data == nullptr) return;
    KelvoInterfaceImpl* d = self->device;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->frames++ == 0) {
      self->results.emplace_back("SetImageRoiMode", d->SetImageRoiMode(true));
      self->results.emplace_back("ResetValidROI", d->ResetValidROI(4, 2, 4, 2, 24, 12));
      self->results.emplace_back("SetHardwareROI", d->SetHardwareROI(4, 2, 4, 2, 24, 12));
      self->results.emplace_back("InitDevice", d->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 7, "127.0.0.1"));
      self->results.emplace_back("RegisterEventCallback off", d->RegisterEventCallback(false, nullptr, nullptr));
      self->results.emplace_back("ReleaseImageBuffer", d->ReleaseImageBuffer(index));
    }
  }
};

// From inside the host's callback (on the session's own thread), operations
// that must stop or replace the capture session, and a change of the
// callback, are refused whole with ERRCODE_DEVICE_BUSY: nothing changes and
// delivery goes on. The region mode and giving a buffer back are allowed.
TEST_F(FrameDeliveryTest, CallbackCannotStopOrReplaceItsOwnSession) {
  Open(7, OUTPUT_GRAY);
  CallingHost host;
  host.device = kind_.get();
  ASSERT_EQ(kind_->RegisterEventCallback(true, &CallingHost::Callback, &host), 0);
  Push();
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    const std::vector<std::pair<std::string, int>> want = {
        {"SetImageRoiMode", 0},           {"ResetValidROI", ERRCODE_DEVICE_BUSY},
        {"SetHardwareROI", ERRCODE_DEVICE_BUSY}, {"InitDevice", ERRCODE_DEVICE_BUSY},
        {"RegisterEventCallback off", ERRCODE_DEVICE_BUSY}, {"ReleaseImageBuffer", 0}};
    EXPECT_EQ(host.results, want);
  }
  EXPECT_EQ(session_->CallCount("Stop"), 0);
  EXPECT_EQ(session_->CallCount("Start"), 0);
  EXPECT_TRUE(session_->SentPackets().empty());
  EXPECT_EQ(kind_->roi_left_.width, kWidth);
  EXPECT_TRUE(session_->HasEventCallback());
  Push();
  std::lock_guard<std::mutex> lock(host.mutex);
  EXPECT_EQ(host.frames, 2);
}

TEST_F(FrameDeliveryTest, ReleaseRefusedWhileDisabledAndRegistrationNeedsASession) {
  DeliveryKind kind;
  Recorder recorder;
  EXPECT_EQ(kind.RegisterEventCallback(true, &Recorder::Callback, &recorder), ERRCODE_FAILED);
  Open(7, OUTPUT_GRAY);
  EXPECT_EQ(kind_->ReleaseImageBuffer(1), ERRCODE_FAILED);
}

TEST_F(FrameDeliveryTest, FramesOfTheWrongLengthAreRefused) {
  Open(7, OUTPUT_GRAY);
  const size_t images = size_t(kWidth) * kHeight * 2;
  auto shortFrame = MakeFrame(Pattern(images - 1, 3));
  auto emptyFrame = MakeFrame(Bytes());
  const Bytes longBytes = Pattern(images + 32800, 4);  // a laser block may follow the images
  auto longFrame = MakeFrame(longBytes);

  // Pushed: dropped without a callback, and their buffers go back to the pool.
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  for (int i = 0; i < 40; ++i) session_->RaiseEvent(EVENT_FRAME, shortFrame.get());
  session_->RaiseEvent(EVENT_FRAME, emptyFrame.get());
  EXPECT_TRUE(recorder_.Take().empty());
  for (int i = 0; i < 64; ++i) session_->RaiseEvent(EVENT_FRAME, longFrame.get());
  const std::vector<Delivery> pushed = recorder_.Take();
  ASSERT_EQ(pushed.size(), 64u);
  EXPECT_EQ(pushed[0].bytes, Bytes(longBytes.begin(), longBytes.begin() + images));

  // Grabbed: ERRCODE_BUFFER_SIZE, nothing written, the frame still goes back.
  ASSERT_EQ(kind_->RegisterEventCallback(false, nullptr, nullptr), 0);
  session_->QueueFrame(shortFrame.get());
  Bytes host(images, 0xCD);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + images / 2;
  int ts = 0, fn = 0;
  EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 100), ERRCODE_BUFFER_SIZE);
  EXPECT_EQ(host, Bytes(images, 0xCD));
  EXPECT_EQ(session_->ReleasedFrames(), std::vector<VCMFrameBuffer*>{shortFrame.get()});
}

// A frame handed out with packets missing (receiver mode 3) counts fewer
// received bytes than its two images; its missing slots read as zeros and it
// is converted, by push and by grab. A frame assembled by a geometry smaller
// than the images is still refused, however large its block.
TEST_F(FrameDeliveryTest, FramesWithMissingPacketsAreConvertedWithTheirGapsZero) {
  Open(0, OUTPUT_RAW);
  const size_t image = size_t(kWidth) * kHeight;
  const Bytes sent = Pattern(2 * image, 5);
  // Datagrams of 100 bytes: six per image of 512 bytes, the sixth holding 12.
  const StreamInfo geometry{6, 12, 100, 12};
  auto slotOffset = [](int i) { return i < 6 ? size_t(i) * 100 : size_t(i) * 100 - 88; };
  auto slotBytes = [](int i) { return (i == 5 || i == 11) ? size_t(12) : size_t(100); };
  auto assemble = [&](VCMFrameBuffer* frame, int packets, const std::set<int>& lost) {
    for (int i = 0; i < packets; ++i) {
      if (lost.count(i) != 0) continue;
      VideoPacketHeader header;
      header.packetIndex = static_cast<uint16_t>(i);
      header.last = i == packets - 1;
      header.frameType = 3;
      VCMPacket packet(sent.data() + slotOffset(i), slotBytes(i), &header);
      packet.frameNumber = 1;
      frame->InsertPacket(packet, static_cast<uint32_t>(i * 100 + slotBytes(i)));
    }
    frame->ZeroUnfilled();  // as the jitter buffer does when it hands a frame out
  };

  const std::set<int> lost = {2, 7, 8};
  VCMFrameBuffer lossy(&geometry, 0, 32768);
  std::fill_n(lossy.Data(), lossy.Capacity(), uint8_t{0xEE});  // an earlier holder's bytes
  assemble(&lossy, 12, lost);
  ASSERT_EQ(lossy.GetState(), VCMFrameBuffer::kStateDecodable);
  ASSERT_LT(lossy.Length(), 2 * image);
  Bytes expected = sent;
  for (int i : lost) std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(slotOffset(i)), slotBytes(i), 0);

  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  session_->RaiseEvent(EVENT_FRAME, &lossy);
  const std::vector<Delivery> pushed = recorder_.Take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].bytes, expected);
  ASSERT_EQ(kind_->ReleaseImageBuffer(pushed[0].index), 0);

  ASSERT_EQ(kind_->RegisterEventCallback(false, nullptr, nullptr), 0);
  Bytes host(2 * image, 0xCD);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + image;
  int ts = 0, fn = 0;
  session_->QueueFrame(&lossy);
  EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 100), 0);
  EXPECT_EQ(host, expected);

  // Images of 212 bytes, assembled complete into a block of 32768 bytes.
  const StreamInfo smaller{3, 12, 100, 6};
  VCMFrameBuffer other(&smaller, 0, 32768);
  assemble(&other, 6, {});
  ASSERT_EQ(other.GetState(), VCMFrameBuffer::kStateComplete);
  std::fill(host.begin(), host.end(), uint8_t{0xCD});
  session_->QueueFrame(&other);
  EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 100), ERRCODE_BUFFER_SIZE);
  EXPECT_EQ(host, Bytes(2 * image, 0xCD));
  ASSERT_EQ(kind_->RegisterEventCallback(true, &Recorder::Callback, &recorder_), 0);
  session_->RaiseEvent(EVENT_FRAME, &other);
  EXPECT_TRUE(recorder_.Take().empty());
}

// --- pull delivery -----------------------------------------------------------------------

TEST_F(FrameDeliveryTest, GrabRefusalsAndNullOutputs) {
  DeliveryKind closed;
  Bytes host(kWidth * kHeight * 2);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + kWidth * kHeight;
  int ts = -1, fn = -1;
  EXPECT_EQ(closed.GrabImage(&out, &ts, &fn, 10), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(closed.SnapImage(&out, &ts, &fn, 10), ERRCODE_NOT_INITIALIZED);

  Open(7, OUTPUT_GRAY);
  kind_->streaming_ = false;
  session_->QueueFrame(frame_.get());
  EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 10), ERRCODE_NOT_STREAMING);
  kind_->streaming_ = true;

  // A null output set is refused before a frame is taken.
  EXPECT_EQ(kind_->GrabImage(nullptr, &ts, &fn, 10), ERRCODE_POINTER);
  EXPECT_EQ(session_->CallCount("GetFrame"), 0);

  // A null image address: the frame is taken, refused and given back.
  FrameImages noRight;
  noRight.left = host.data();
  EXPECT_EQ(kind_->GrabImage(&noRight, &ts, &fn, 10), ERRCODE_POINTER);
  EXPECT_EQ(session_->ReleasedFrames(), std::vector<VCMFrameBuffer*>{frame_.get()});

  // Null time stamp and frame number: the images still arrive.
  session_->QueueFrame(frame_.get());
  EXPECT_EQ(kind_->GrabImage(&out, nullptr, nullptr, 10), 0);
  EXPECT_EQ(Bytes(host.begin(), host.begin() + kWidth * kHeight), Pattern(kWidth * kHeight, 1));

  // Nothing within the timeout.
  EXPECT_EQ(kind_->GrabImage(&out, &ts, &fn, 10), ERRCODE_EMPTY_DATA);
}

TEST_F(FrameDeliveryTest, SnapTriggersOneFrameAndGivesItBack) {
  Open(7, OUTPUT_GRAY);
  Bytes host(kWidth * kHeight * 2);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + kWidth * kHeight;
  int ts = 0, fn = 0;

  EXPECT_EQ(kind_->SnapImage(&out, &ts, &fn, 10), ERRCODE_EMPTY_DATA);  // triggered, nothing came
  auto frame = MakeFrame(Interleave(REORDER_NONE, 1, kWidth, kHeight, Pattern(kWidth * kHeight, 5),
                                    Pattern(kWidth * kHeight, 6)),
                         77);
  session_->QueueFrame(frame.get());
  EXPECT_EQ(kind_->SnapImage(&out, &ts, &fn, 10), 0);
  EXPECT_EQ(ts, 77);
  EXPECT_EQ(Bytes(host.begin() + kWidth * kHeight, host.end()), Pattern(kWidth * kHeight, 6));

  // Each snap sent the software trigger (31, no payload) and took the frame
  // with GrabFrame; the frame went back.
  const Bytes trigger = {0x03, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(session_->SentPackets(), (std::vector<Bytes>{trigger, trigger}));
  EXPECT_EQ(session_->CallCount("GrabFrame"), 2);
  EXPECT_EQ(session_->ReleasedFrames(), std::vector<VCMFrameBuffer*>{frame.get()});

  kind_->refused.insert(KelvoInterfaceImpl::kCommandSnap);
  EXPECT_EQ(kind_->SnapImage(&out, &ts, &fn, 10), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(session_->CallCount("GrabFrame"), 2);
}

// --- exceptions never leave the library --------------------------------------------------

TEST(FrameDeliveryExceptions, ThrowingConversionDropsThePushedFrameAndFailsTheGrab) {
  ThrowingKind kind;
  FakeCaptureSession* session = kind.AttachSession();
  ASSERT_EQ(kind.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 7, "x"), 0);
  kind.streaming_ = true;
  auto frame = MakeFrame(Bytes(kWidth * kHeight * 2));
  Recorder recorder;
  ASSERT_EQ(kind.RegisterEventCallback(true, &Recorder::Callback, &recorder), 0);
  for (int i = 0; i < 70; ++i) session->RaiseEvent(EVENT_FRAME, frame.get());  // more than the pool holds
  session->RaiseEvent(EVENT_STOPPED, nullptr);
  const std::vector<Delivery> got = recorder.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, EVENT_STOPPED);
  EXPECT_EQ(got[0].index, 71u);

  ASSERT_EQ(kind.RegisterEventCallback(false, nullptr, nullptr), 0);
  session->QueueFrame(frame.get());
  Bytes host(kWidth * kHeight * 2);
  FrameImages out;
  out.left = host.data();
  out.right = host.data() + kWidth * kHeight;
  int ts = 0, fn = 0;
  EXPECT_EQ(kind.GrabImage(&out, &ts, &fn, 10), ERRCODE_POINTER);
  EXPECT_EQ(session->ReleasedFrames(), std::vector<VCMFrameBuffer*>{frame.get()});
}

void ThrowingCallback(KelvoEvent_t, bool, void*, int64_t, uint64_t, void* user) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
  throw std::runtime_error("host");
}

TEST_F(FrameDeliveryTest, HostCallbackThatThrowsDoesNotEndTheCaptureThread) {
  Open(7, OUTPUT_GRAY);
  std::atomic<int> calls{0};
  ASSERT_EQ(kind_->RegisterEventCallback(true, &ThrowingCallback, &calls), 0);
  Push();
  session_->RaiseEvent(EVENT_STOPPED, nullptr);
  EXPECT_EQ(calls.load(), 2);
}

// --- the host switching callbacks while frames are delivered -------------------------------

struct Host {
  std::atomic<int> wrongContext{0};
  std::atomic<int> wrongImage{0};
  std::atomic<int> frames{0};
  std::atomic<uint64_t> lastIndex{0};
  KelvoInterfaceImpl* device = nullptr;
  Bytes wantLeft;
};
Host g_hostA, g_hostB;

template <Host* self>
void HostCallback(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t index, void* user) {
  if (user != self) self->wrongContext.fetch_add(1);
  if (event != EVENT_FRAME || data == nullptr) return;
  self->frames.fetch_add(1);
  self->lastIndex.store(index);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size != int64_t(self->wantLeft.size()) * 2 ||
      std::memcmp(bytes, self->wantLeft.data(), self->wantLeft.size()) != 0)
    self->wrongImage.fetch_add(1);
  if (index % 2 == 0) self->device->ReleaseImageBuffer(index);  // half given back at once
}

TEST_F(FrameDeliveryTest, HostSwitchesCallbacksAndReleasesWhileFramesArrive) {
  Open(7, OUTPUT_GRAY);
  for (Host* host : {&g_hostA, &g_hostB}) {
    host->device = kind_.get();
    host->wantLeft = Pattern(kWidth * kHeight, 1);
  }
  constexpr int kFrames = 3000;
  std::atomic<bool> done{false};
  std::thread worker([&] {  // plays the video channel worker
    for (int i = 0; i < kFrames; ++i) Push();
    done = true;
  });
  std::thread host([&] {
    for (int round = 0; round < 2000 && !done.load(); ++round) {
      if (round % 3 == 0) kind_->RegisterEventCallback(true, &HostCallback<&g_hostA>, &g_hostA);
      if (round % 3 == 1) kind_->RegisterEventCallback(true, &HostCallback<&g_hostB>, &g_hostB);
      if (round % 3 == 2) kind_->RegisterEventCallback(false, nullptr, nullptr);
      for (uint64_t index = 1; index <= 8; index += 2) kind_->ReleaseImageBuffer(index);
      kind_->ReleaseImageBuffer(g_hostA.lastIndex.load());
      kind_->ReleaseImageBuffer(g_hostB.lastIndex.load());
      std::this_thread::yield();
    }
  });
  std::thread rebuild([&] {  // the processor and pool replaced mid-stream
    for (int i = 0; i < 20 && !done.load(); ++i) {
      EXPECT_EQ(kind_->CreateImageProcessor(OUTPUT_GRAY, 7), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  worker.join();
  host.join();
  rebuild.join();

  EXPECT_EQ(g_hostA.wrongContext.load(), 0);
  EXPECT_EQ(g_hostB.wrongContext.load(), 0);
  EXPECT_EQ(g_hostA.wrongImage.load(), 0);
  EXPECT_EQ(g_hostB.wrongImage.load(), 0);

}


// A kind that lets the host replace the processor while a pushed frame is
// being sized: its frame size is asked for on the capture thread, which then
// waits (bounded) for the host's replacement to finish.
class SwapWhileSizingKind : public DeliveryKind {
 public:
  std::atomic<bool> armed{false};
  ThreadEvent sizing;    // the capture thread is asking for the frame size
  ThreadEvent replaced;  // the host's replacement returned

 protected:
  int GetOutputFrameSize() override {
    if (armed.exchange(false)) {
      sizing.Set();
      replaced.TimedWait(1000);  // with the conversion lock held the replacement cannot finish meanwhile
    }
    return DeliveryKind::GetOutputFrameSize();
  }
};

TEST(FrameDeliveryRace, PushedSizeIsThatOfTheProcessorThatFilledTheBuffer) {
  SwapWhileSizingKind kind;
  FakeCaptureSession* session = kind.AttachSession();
  ASSERT_EQ(kind.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 7, "127.0.0.1"), 0);
  kind.streaming_ = true;
  Recorder recorder;
  ASSERT_EQ(kind.RegisterEventCallback(true, &Recorder::Callback, &recorder), 0);
  const std::unique_ptr<VCMFrameBuffer> frame =
      MakeFrame(Interleave(REORDER_NONE, 1, kWidth, kHeight, Pattern(kWidth * kHeight, 1), Pattern(kWidth * kHeight, 2)));

  kind.armed = true;
  std::thread capture([&] { session->RaiseEvent(EVENT_FRAME, frame.get()); });
  ASSERT_TRUE(kind.sizing.TimedWait(10000));
  // Three-channel images from now on: a gray buffer reported at their size
  // would let the host read three times the bytes converted.
  EXPECT_EQ(kind.CreateImageProcessor(OUTPUT_BGR, 7), 0);
  kind.replaced.Set();
  capture.join();

  const std::vector<Delivery> got = recorder.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, int64_t{2} * kWidth * kHeight);
}

}  // namespace
}  // namespace Kelvo
