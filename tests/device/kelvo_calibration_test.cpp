// The calibration and Q-matrix operations through the public camera
// interface, against a simulated device behind the fake capture session: what
// goes to the device, what the host gets back, and the stream around it. Both
// Q layouts run: the stereo cameras' doubles, and the laser devices' fixed
// point, wired in as the laser kinds wire it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/cam_param.h"
#include "tests/device/command_test_kind.h"
#include "tests/sim/calibration_sample.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint16_t>;
using K = CommandTestKind;
using sim::CalibrationSample;
using sim::LeDoubles;
using sim::MakeCalibrationSample;
using sim::RectifiedQ;

constexpr uint16_t kWrite = COMMAND_WRITE_CAMPARAM;
constexpr uint16_t kRead = COMMAND_READ_CAMPARAM;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// CommandTestKind with the laser devices' fixed-point Q layout.
class FixedPointQKind : public CommandTestKind {
 protected:
  int QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) override {
    return QMatToCamParamFixedPoint(Q, len, block);
  }
  int CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) override {
    return CamParamToQMatFixedPoint(len, block, Q);
  }
};

// A device of either Q layout over the fake session, with the simulated
// device keeping what command 7 wrote and answering command 8 with it.
class Bench {
 public:
  explicit Bench(bool fixedPoint)
      : kind_(fixedPoint ? std::make_unique<FixedPointQKind>() : std::make_unique<CommandTestKind>()),
        session_(kind_->AttachSession()),
        device_(std::make_unique<SimDevice>(session_, std::set<uint16_t>{}, std::map<uint16_t, uint16_t>{{kRead, kWrite}})) {}

  IKelvoCamera& camera() { return *kind_; }
  SimDevice& device() { return *device_; }
  bool streaming() const { return kind_->streaming_; }
  void Stream() {
    ASSERT_EQ(camera().EnableStream(true), 0);
    ASSERT_TRUE(streaming());
  }
  // Codes of the commands sent since the last call (stream stop / start
  // included).
  Codes NewCodes() {
    const auto sent = session_->SentPackets();
    Codes fresh;
    for (size_t i = seen_; i < sent.size(); ++i) fresh.push_back(LoadLe16(sent[i].data() + 4));
    seen_ = sent.size();
    return fresh;
  }
  // The last command packet sent with `code`, header and payload.
  Bytes LastCommand(uint16_t code) const {
    const auto sent = session_->SentPackets();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (LoadLe16(it->data() + 4) == code) return *it;
    return {};
  }
  Bytes LastPayload(uint16_t code) const {
    const Bytes packet = LastCommand(code);
    return packet.size() > 10 ? Bytes(packet.begin() + 10, packet.end()) : Bytes{};
  }
  // A device that acknowledges every command and never sends a data reply.
  void AcknowledgeOnly() {
    session_->SetSendHook([](FakeCaptureSession& s, const Bytes& packet) {
      if (packet.size() >= 10) s.QueueAck({static_cast<uint8_t>(LoadLe16(packet.data() + 4)), 0});
    });
  }
  // A fresh simulated device (the kind keeps its state).
  void ReplaceDevice() {
    device_.reset();
    device_ = std::make_unique<SimDevice>(session_, std::set<uint16_t>{}, std::map<uint16_t, uint16_t>{{kRead, kWrite}});
  }

 private:
  std::unique_ptr<CommandTestKind> kind_;
  FakeCaptureSession* session_;
  std::unique_ptr<SimDevice> device_;
  size_t seen_ = 0;
};

// The host's view of one calibration read: filled with recognisable values
// beforehand, so a read that writes nothing shows.
struct HostCalibration {
  CamIntrinsic left, right;
  StereoExtrinsic rt;
  HostCalibration() {
    left.cameraMatrix = cv::Mat(3, 3, CV_64F, cv::Scalar(-1));
    right.cameraMatrix = cv::Mat(3, 3, CV_64F, cv::Scalar(-2));
    rt.T = cv::Mat(3, 1, CV_64F, cv::Scalar(-3));
  }
  bool Untouched() const {
    return left.distCoeffs.empty() && right.distCoeffs.empty() && rt.R.empty() &&
           cv::norm(left.cameraMatrix, cv::Mat(3, 3, CV_64F, cv::Scalar(-1)), cv::NORM_INF) == 0 &&
           cv::norm(right.cameraMatrix, cv::Mat(3, 3, CV_64F, cv::Scalar(-2)), cv::NORM_INF) == 0 &&
           cv::norm(rt.T, cv::Mat(3, 1, CV_64F, cv::Scalar(-3)), cv::NORM_INF) == 0;
  }
};

std::vector<cv::Point3d> Reproject(const double* q, const cv::Point3d& pixelAndDisparity) {
  std::vector<cv::Point3d> out;
  cv::perspectiveTransform(std::vector<cv::Point3d>{pixelAndDisparity}, out, cv::Mat(4, 4, CV_64F, const_cast<double*>(q)));
  return out;
}

// --- round trips ---------------------------------------------------------------------------

TEST(CalibrationOperations, QMatrixWrittenThenReadBackReprojectsAPointOnEachLayout) {
  // Principal point, focal length and baseline of a rectified pair; every
  // element is a multiple of 1/1024 except Q(3,2) = 1/120, which the fixed
  // point keeps as 546/65536.
  const std::array<double, 16> q = RectifiedQ(640.5, 360.25, 1000.75, -120.0);
  const cv::Point3d pixel(700.5, 400.25, 24.0);  // x, y, disparity

  Bytes fixedPoint(192, 0);
  const int32_t stored[16] = {1024, 0, 0, 655872, 0, 1024, 0, 368896, 0, 0, 0, 1024768, 0, 0, 546, 0};
  for (int i = 0; i < 16; ++i) StoreLe32(fixedPoint.data() + 4 * i, static_cast<uint32_t>(stored[i]));
  std::array<double, 16> quantised = q;
  quantised[14] = 546.0 / 65536.0;

  struct Layout {
    std::string name;
    bool fixedPoint;
    Bytes block;                       // what the device must store
    std::array<double, 16> readBack;   // what the host must get
    double relativeError;              // of the reprojected point
  };
  const Layout layouts[] = {
      {"doubles", false, LeDoubles(q, 192), q, 0.0},
      // One step of Q(3,2)'s scale, relative to it.
      {"fixed point", true, fixedPoint, quantised, (1.0 / 65536.0) / (546.0 / 65536.0)},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Bench bench(layout.fixedPoint);
    ASSERT_NO_FATAL_FAILURE(bench.Stream());
    bench.NewCodes();

    ASSERT_EQ(bench.camera().WriteQMatrix(q.data()), 0);
    EXPECT_EQ(bench.NewCodes(), (Codes{K::kStopCode, kWrite, K::kStartCode}));
    const Bytes packet = bench.LastCommand(kWrite);
    ASSERT_EQ(packet.size(), 202u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 10), (Bytes{99, 0, 0, 0, 7, 0, 96, 0, 0, 0}));
    EXPECT_EQ(bench.LastPayload(kWrite), layout.block);
    EXPECT_TRUE(bench.streaming());

    std::array<double, 16> got;
    got.fill(-9.0);
    ASSERT_EQ(bench.camera().ReadQMatrix(got.data()), 0);
    EXPECT_EQ(bench.NewCodes(), (Codes{K::kStopCode, kRead, K::kStartCode}));
    EXPECT_TRUE(bench.streaming());
    EXPECT_EQ(got, layout.readBack);

    const cv::Point3d want = Reproject(q.data(), pixel)[0];
    const cv::Point3d back = Reproject(got.data(), pixel)[0];
    const double tolerance = layout.relativeError * cv::norm(want);
    EXPECT_NEAR(back.x, want.x, tolerance);
    EXPECT_NEAR(back.y, want.y, tolerance);
    EXPECT_NEAR(back.z, want.z, tolerance);
  }
}

TEST(CalibrationOperations, CalibrationWrittenThenReadBackOnEachLayout) {
  const CalibrationSample s = MakeCalibrationSample();
  for (const bool fixedPoint : {false, true}) {
    SCOPED_TRACE(fixedPoint ? "fixed point" : "doubles");
    Bench bench(fixedPoint);
    ASSERT_NO_FATAL_FAILURE(bench.Stream());
    bench.NewCodes();

    ASSERT_EQ(bench.camera().WriteCalibrateParam(&s.left, &s.right, &s.rt), 0);
    EXPECT_EQ(bench.NewCodes(), (Codes{K::kStopCode, kWrite, K::kStartCode}));
    const Bytes payload = bench.LastPayload(kWrite);
    const Bytes want = LeDoubles(s.stored, 192);
    ASSERT_EQ(payload.size(), 192u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 144), Bytes(want.begin(), want.begin() + 144));

    HostCalibration host;
    ASSERT_EQ(bench.camera().ReadCalibrateParam(&host.left, &host.right, &host.rt), 0);
    EXPECT_EQ(bench.NewCodes(), (Codes{K::kStopCode, kRead, K::kStartCode}));
    EXPECT_TRUE(bench.streaming());
    for (const auto& [got, sent] : {std::pair{&host.left, &s.left}, std::pair{&host.right, &s.right}}) {
      cv::Mat noSkew = sent->cameraMatrix.clone();
      noSkew.at<double>(0, 1) = 0.0;
      EXPECT_EQ(cv::norm(got->cameraMatrix, noSkew, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(got->distCoeffs, sent->distCoeffs, cv::NORM_INF), 0.0);
    }
    EXPECT_LT(cv::norm(host.rt.R, s.rt.R, cv::NORM_INF), 1e-12);  // rebuilt from the rotation vector
    EXPECT_EQ(cv::norm(host.rt.T, s.rt.T, cv::NORM_INF), 0.0);
  }
}

TEST(CalibrationOperations, QOfAStereoCameraIsTheFirstSixteenCalibrationValues) {
  // Both views share the one block; Q is never computed from the calibration.
  const CalibrationSample s = MakeCalibrationSample();
  Bench bench(false);
  ASSERT_EQ(bench.camera().WriteCalibrateParam(&s.left, &s.right, &s.rt), 0);
  std::array<double, 16> q;
  ASSERT_EQ(bench.camera().ReadQMatrix(q.data()), 0);
  EXPECT_TRUE(std::equal(q.begin(), q.end(), s.stored.begin()));
}

// --- refusals --------------------------------------------------------------------------------

// Arguments the library refuses: each returns ERRCODE_INVALIDARG without an
// exception, and nothing reaches the device (the stream is not even stopped).
TEST(CalibrationOperations, RefusedArgumentsSendNothing) {
  struct Case {
    std::string what;
    std::function<void(CalibrationSample&)> change;
    bool valid;
  };
  auto cx = [](CamIntrinsic& in, double v) { in.cameraMatrix.at<double>(0, 2) = v; };
  auto cy = [](CamIntrinsic& in, double v) { in.cameraMatrix.at<double>(1, 2) = v; };
  auto t = [](CalibrationSample& s, double x, double y, double z) { s.rt.T = (cv::Mat_<double>(3, 1) << x, y, z); };
  const Case cases[] = {
      // Bounds: 16 < cx, cy < 10000 and 10 < |T| < 1000, strictly.
      {"left cx 16", [&](CalibrationSample& s) { cx(s.left, 16.0); }, false},
      {"left cx just above 16", [&](CalibrationSample& s) { cx(s.left, std::nextafter(16.0, 17.0)); }, true},
      {"left cx 10000", [&](CalibrationSample& s) { cx(s.left, 10000.0); }, false},
      {"left cx just below 10000", [&](CalibrationSample& s) { cx(s.left, std::nextafter(10000.0, 0.0)); }, true},
      {"left cy 16", [&](CalibrationSample& s) { cy(s.left, 16.0); }, false},
      {"left cy 10000", [&](CalibrationSample& s) { cy(s.left, 10000.0); }, false},
      {"right cx 16", [&](CalibrationSample& s) { cx(s.right, 16.0); }, false},
      {"right cx 10000", [&](CalibrationSample& s) { cx(s.right, 10000.0); }, false},
      {"right cy 16", [&](CalibrationSample& s) { cy(s.right, 16.0); }, false},
      {"right cy 10000", [&](CalibrationSample& s) { cy(s.right, 10000.0); }, false},
      {"right cy NaN", [&](CalibrationSample& s) { cy(s.right, kNaN); }, false},
      {"|T| 10", [&](CalibrationSample& s) { t(s, 6, 8, 0); }, false},
      {"|T| just above 10", [&](CalibrationSample& s) { t(s, 6, 8.000001, 0); }, true},
      {"|T| 1000", [&](CalibrationSample& s) { t(s, 0, -600, 800); }, false},
      {"|T| just below 1000", [&](CalibrationSample& s) { t(s, 0, -600, 799.9999); }, true},
      {"T NaN", [&](CalibrationSample& s) { t(s, kNaN, 100, 0); }, false},
      // Shapes and element types other than the documented ones. (Unchecked,
      // cv::Rodrigues throws for an R that is not 3 x 3 and makes its output
      // floats for a float R; a small matrix would be read past its end.)
      {"R empty", [](CalibrationSample& s) { s.rt.R = cv::Mat(); }, false},
      {"R 2 x 2", [](CalibrationSample& s) { s.rt.R = cv::Mat::eye(2, 2, CV_64F); }, false},
      {"R 3 x 1", [](CalibrationSample& s) { s.rt.R = cv::Mat::zeros(3, 1, CV_64F); }, false},
      {"R float", [](CalibrationSample& s) { s.rt.R.convertTo(s.rt.R, CV_32F); }, false},
      {"R two channels", [](CalibrationSample& s) { s.rt.R = cv::Mat(3, 3, CV_64FC2, cv::Scalar(0, 0)); }, false},
      {"T empty", [](CalibrationSample& s) { s.rt.T = cv::Mat(); }, false},
      {"T 1 x 3", [](CalibrationSample& s) { s.rt.T = s.rt.T.t(); }, false},
      {"T 2 x 1", [](CalibrationSample& s) { s.rt.T = (cv::Mat_<double>(2, 1) << 100, 0); }, false},
      {"T float", [](CalibrationSample& s) { s.rt.T.convertTo(s.rt.T, CV_32F); }, false},
      {"camera matrix empty", [](CalibrationSample& s) { s.left.cameraMatrix = cv::Mat(); }, false},
      {"camera matrix 2 x 3", [](CalibrationSample& s) { s.right.cameraMatrix = s.right.cameraMatrix.rowRange(0, 2); }, false},
      {"camera matrix float", [](CalibrationSample& s) { s.left.cameraMatrix.convertTo(s.left.cameraMatrix, CV_32F); }, false},
      {"camera matrix int", [](CalibrationSample& s) { s.right.cameraMatrix.convertTo(s.right.cameraMatrix, CV_32S); }, false},
      {"distortion empty", [](CalibrationSample& s) { s.left.distCoeffs = cv::Mat(); }, false},
      {"distortion 3 rows", [](CalibrationSample& s) { s.left.distCoeffs = s.left.distCoeffs.rowRange(0, 3); }, false},
      {"distortion one row of 5", [](CalibrationSample& s) { s.right.distCoeffs = s.right.distCoeffs.t(); }, false},
      {"distortion float", [](CalibrationSample& s) { s.right.distCoeffs.convertTo(s.right.distCoeffs, CV_32F); }, false},
  };
  Bench bench(false);
  ASSERT_NO_FATAL_FAILURE(bench.Stream());
  bench.NewCodes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalibrationSample s = MakeCalibrationSample();
    c.change(s);
    int result = 0;
    EXPECT_NO_THROW(result = bench.camera().WriteCalibrateParam(&s.left, &s.right, &s.rt));
    EXPECT_EQ(result, c.valid ? 0 : ERRCODE_INVALIDARG);
    EXPECT_EQ(bench.NewCodes(), c.valid ? (Codes{K::kStopCode, kWrite, K::kStartCode}) : Codes{});
    EXPECT_TRUE(bench.streaming());
  }

  const CalibrationSample s = MakeCalibrationSample();
  const std::pair<std::string, std::function<int(IKelvoCamera&)>> nulls[] = {
      {"WriteCalibrateParam left null", [&](IKelvoCamera& c) { return c.WriteCalibrateParam(nullptr, &s.right, &s.rt); }},
      {"WriteCalibrateParam right null", [&](IKelvoCamera& c) { return c.WriteCalibrateParam(&s.left, nullptr, &s.rt); }},
      {"WriteCalibrateParam rt null", [&](IKelvoCamera& c) { return c.WriteCalibrateParam(&s.left, &s.right, nullptr); }},
      // Unchecked, a null Q is read from, or written through once the block
      // came.
      {"WriteQMatrix null", [](IKelvoCamera& c) { return c.WriteQMatrix(nullptr); }},
      {"ReadQMatrix null", [](IKelvoCamera& c) { return c.ReadQMatrix(nullptr); }},
  };
  for (const auto& [what, call] : nulls) {
    SCOPED_TRACE(what);
    int result = 0;
    EXPECT_NO_THROW(result = call(bench.camera()));
    EXPECT_EQ(result, ERRCODE_INVALIDARG);
    EXPECT_EQ(bench.NewCodes(), Codes{});
    EXPECT_TRUE(bench.streaming());
  }
}

TEST(CalibrationOperations, ADeviceThatIsNotReadyIsRefused) {
  const CalibrationSample s = MakeCalibrationSample();
  CommandTestKind kind;  // no session: never opened
  double q[16] = {};
  HostCalibration host;
  EXPECT_EQ(kind.ReadQMatrix(q), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(kind.WriteQMatrix(q), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(kind.WriteCalibrateParam(&s.left, &s.right, &s.rt), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(kind.ReadCalibrateParam(&host.left, &host.right, &host.rt), ERRCODE_NOT_INITIALIZED);
  EXPECT_TRUE(host.Untouched());
  EXPECT_TRUE(kind.StreamCalls().empty());
}

// --- device failures -----------------------------------------------------------------------

// A read whose reply is short or missing: the host's structures get nothing.
// When the device answered at all, the stream is started again (the command
// went through; the block is what is refused); when it did not, the stream
// stays stopped.
TEST(CalibrationOperations, ShortOrMissingRepliesWriteNothingToTheHost) {
  struct Case {
    std::string what;
    std::function<void(Bench&)> script;
    int result;
    Codes codes;
    bool streamingAfter;
  };
  const Case cases[] = {
      // Taken as a whole block, the rest of the buffer would reach the host.
      {"reply of 100 bytes", [](Bench& b) { b.device().SetReply(kRead, Bytes(100, 0x5A)); }, ERRCODE_INVALIDARG,
       {K::kStopCode, kRead, K::kStartCode}, true},
      {"reply of 191 bytes", [](Bench& b) { b.device().SetReply(kRead, Bytes(191, 0x5A)); }, ERRCODE_INVALIDARG,
       {K::kStopCode, kRead, K::kStartCode}, true},
      {"empty reply", [](Bench& b) { b.device().SetReply(kRead, Bytes{}); }, ERRCODE_INVALIDARG,
       {K::kStopCode, kRead, K::kStartCode}, true},
      {"no reply", [](Bench& b) { b.AcknowledgeOnly(); }, ERRCODE_TIMEOUT, {K::kStopCode, kRead}, false},
      {"no acknowledgement", [](Bench& b) { b.device().Silence(kRead); }, ERRCODE_NO_ACK, {K::kStopCode, kRead},
       false},
  };
  for (const Case& c : cases) {
    for (const bool fixedPoint : {false, true}) {
      SCOPED_TRACE(c.what + (fixedPoint ? ", fixed point" : ", doubles"));
      Bench bench(fixedPoint);
      ASSERT_NO_FATAL_FAILURE(bench.Stream());
      c.script(bench);

      bench.NewCodes();
      std::array<double, 16> q;
      q.fill(-9.0);
      EXPECT_EQ(bench.camera().ReadQMatrix(q.data()), c.result);
      EXPECT_EQ(bench.NewCodes(), c.codes);
      EXPECT_EQ(bench.streaming(), c.streamingAfter);
      EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](double v) { return v == -9.0; }));

      if (!bench.streaming()) {
        ASSERT_NO_FATAL_FAILURE(bench.Stream());
      }
      bench.NewCodes();
      HostCalibration host;
      EXPECT_EQ(bench.camera().ReadCalibrateParam(&host.left, &host.right, &host.rt), c.result);
      EXPECT_EQ(bench.NewCodes(), c.codes);
      EXPECT_EQ(bench.streaming(), c.streamingAfter);
      EXPECT_TRUE(host.Untouched());
    }
  }
}

TEST(CalibrationOperations, AReadAfterAFailedReadLeavesTheStreamStopped) {
  const std::array<double, 16> q = RectifiedQ(320.5, 240.5, 500.25, -60.0);
  Bench bench(false);
  ASSERT_EQ(bench.camera().WriteQMatrix(q.data()), 0);
  ASSERT_NO_FATAL_FAILURE(bench.Stream());
  const Bytes stored = bench.LastPayload(kWrite);

  bench.AcknowledgeOnly();
  bench.NewCodes();
  std::array<double, 16> got{};
  EXPECT_EQ(bench.camera().ReadQMatrix(got.data()), ERRCODE_TIMEOUT);
  EXPECT_EQ(bench.NewCodes(), (Codes{K::kStopCode, kRead}));
  EXPECT_FALSE(bench.streaming());

  // The device answers again: the next read neither stops nor starts the
  // stream, which stays off until the host starts it.
  bench.ReplaceDevice();
  bench.device().SetReply(kRead, stored);
  EXPECT_EQ(bench.camera().ReadQMatrix(got.data()), 0);
  EXPECT_EQ(bench.NewCodes(), (Codes{kRead}));
  EXPECT_FALSE(bench.streaming());
  EXPECT_EQ(got, q);
}

TEST(CalibrationOperations, AFailedWriteLeavesTheStreamStopped) {
  const CalibrationSample s = MakeCalibrationSample();
  const std::array<double, 16> q = RectifiedQ(320.5, 240.5, 500.25, -60.0);
  const std::pair<std::string, std::function<int(IKelvoCamera&)>> writes[] = {
      {"WriteQMatrix", [&](IKelvoCamera& c) { return c.WriteQMatrix(q.data()); }},
      {"WriteCalibrateParam", [&](IKelvoCamera& c) { return c.WriteCalibrateParam(&s.left, &s.right, &s.rt); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    Bench bench(false);
    ASSERT_NO_FATAL_FAILURE(bench.Stream());
    bench.device().Silence(kWrite);
    bench.NewCodes();
    EXPECT_EQ(write(bench.camera()), ERRCODE_NO_ACK);
    EXPECT_EQ(bench.NewCodes(), (Codes{K::kStopCode, kWrite}));
    EXPECT_FALSE(bench.streaming());
  }
}

}  // namespace
}  // namespace Kelvo
