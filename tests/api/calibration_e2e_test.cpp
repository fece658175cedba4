// The calibration and Q-matrix operations of the Ethernet stereo camera end to
// end: through the public interface of libkelvo.so against the simulated
// camera over real sockets (camera in a network namespace of its own at
// 10.77.0.2, joined to this process's namespace by a veth pair).
//
// The camera keeps the 192-byte block that command 7 wrote and answers command
// 8 with it as big-endian words, which the library turns back: the block the
// host reads is byte for byte the block it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "api/kelvo_calibration.h"
#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "tests/sim/calibration_sample.h"
#include "tests/sim/sim_camera.h"
#include "tests/support/netns.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint16_t>;
using Kelvo::sim::CalibrationSample;
using Kelvo::sim::LeDoubles;
using Kelvo::sim::SimAckMode;
using Kelvo::sim::SimCamera;
using Kelvo::sim::SimCameraConfig;

constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr uint16_t kStop = 17;
constexpr uint16_t kStart = 18;
constexpr uint16_t kWrite = 7;
constexpr uint16_t kRead = 8;
constexpr uint16_t kBarrier = 29;  // SetTimer: its acknowledgement closes every step

struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};

class CalibrationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kvh0", "10.77.0.1/24", "kvd0", "10.77.0.2/24", ns_.get()));
    SimCameraConfig config;
    config.hostIp = "10.77.0.1";
    config.width = kWidth;
    config.height = kHeight;
    sim_ = ns_->Run([&] { return SimCamera::Create(config); });
    ASSERT_NE(sim_, nullptr);
    camera_.reset(CreateKelvoApi(KELVOAPI_ETHERNET));
    ASSERT_TRUE(camera_);
    ASSERT_EQ(camera_->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, "10.77.0.2"), 0);
    ASSERT_EQ(camera_->EnableStream(true), 0);
    ASSERT_TRUE(sim_->IsCapturing());
    mark_ = sim_->Commands().size();
  }

  // Codes the camera received since the last call, the barrier's excluded;
  // the barrier makes sure nothing sent before it is still on its way.
  Codes NewCodes() {
    EXPECT_EQ(camera_->SetTimer(), 0);
    const auto all = sim_->Commands();
    Codes codes;
    for (size_t i = mark_; i < all.size(); ++i) codes.push_back(all[i].code);
    mark_ = all.size();
    EXPECT_FALSE(codes.empty());
    if (!codes.empty() && codes.back() == kBarrier) codes.pop_back();
    return codes;
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
  std::unique_ptr<SimCamera> sim_;
  std::unique_ptr<IKelvoCamera, CameraDeleter> camera_;  // deleted before sim_
  size_t mark_ = 0;
};

TEST_F(CalibrationE2E, QMatrixRoundTripReprojectsAPointExactly) {
  const std::array<double, 16> q = Kelvo::sim::RectifiedQ(640.5, 360.25, 1000.75, -120.0);
  ASSERT_EQ(camera_->WriteQMatrix(q.data()), 0);
  EXPECT_EQ(NewCodes(), (Codes{kStop, kWrite, kStart}));
  EXPECT_EQ(sim_->Data(kWrite, 0), LeDoubles(q, 192));
  EXPECT_TRUE(sim_->IsCapturing());

  std::array<double, 16> got;
  got.fill(-9.0);
  ASSERT_EQ(camera_->ReadQMatrix(got.data()), 0);
  EXPECT_EQ(NewCodes(), (Codes{kStop, kRead, kStart}));
  EXPECT_TRUE(sim_->IsCapturing());
  EXPECT_EQ(got, q);

  const std::vector<cv::Point3d> pixel = {{700.5, 400.25, 24.0}};
  std::vector<cv::Point3d> want, back;
  cv::perspectiveTransform(pixel, want, cv::Mat(4, 4, CV_64F, const_cast<double*>(q.data())));
  cv::perspectiveTransform(pixel, back, cv::Mat(4, 4, CV_64F, got.data()));
  EXPECT_EQ(back, want);
}

TEST_F(CalibrationE2E, CalibrationRoundTripSharesTheBlockWithQ) {
  const CalibrationSample s = Kelvo::sim::MakeCalibrationSample();
  ASSERT_EQ(camera_->WriteCalibrateParam(&s.left, &s.right, &s.rt), 0);
  EXPECT_EQ(NewCodes(), (Codes{kStop, kWrite, kStart}));
  const auto stored = sim_->Data(kWrite, 0);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 192u);
  const Bytes want = LeDoubles(s.stored, 192);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 144, stored->begin()));

  CamIntrinsic left, right;
  StereoExtrinsic rt;
  ASSERT_EQ(camera_->ReadCalibrateParam(&left, &right, &rt), 0);
  EXPECT_EQ(NewCodes(), (Codes{kStop, kRead, kStart}));
  EXPECT_EQ(left.cameraMatrix.at<double>(0, 2), 640.125);
  EXPECT_EQ(right.cameraMatrix.at<double>(1, 1), 1012.25);
  EXPECT_EQ(cv::norm(left.distCoeffs, s.left.distCoeffs, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(right.distCoeffs, s.right.distCoeffs, cv::NORM_INF), 0.0);
  EXPECT_LT(cv::norm(rt.R, s.rt.R, cv::NORM_INF), 1e-12);
  EXPECT_EQ(cv::norm(rt.T, s.rt.T, cv::NORM_INF), 0.0);

  std::array<double, 16> q;
  ASSERT_EQ(camera_->ReadQMatrix(q.data()), 0);
  EXPECT_TRUE(std::equal(q.begin(), q.end(), s.stored.begin()));
  NewCodes();
}

TEST_F(CalibrationE2E, ShortAndMissingRepliesAndTheReadAfter) {
  // A block shorter than 192 bytes reaches the host as a refusal, not as a
  // calibration with a tail of whatever the heap held.
  sim_->SetData(kWrite, 0, Bytes(100, 0x5A));
  std::array<double, 16> q;
  q.fill(-9.0);
  EXPECT_EQ(camera_->ReadQMatrix(q.data()), ERRCODE_INVALIDARG);
  EXPECT_EQ(NewCodes(), (Codes{kStop, kRead, kStart}));
  EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](double v) { return v == -9.0; }));

  // No reply at all: the read fails and the stream stays stopped.
  const CalibrationSample s = Kelvo::sim::MakeCalibrationSample();
  ASSERT_EQ(camera_->WriteCalibrateParam(&s.left, &s.right, &s.rt), 0);
  NewCodes();
  sim_->SetAckModeFor(kRead, SimAckMode::kSilent);
  CamIntrinsic left, right;
  StereoExtrinsic rt;
  EXPECT_EQ(camera_->ReadCalibrateParam(&left, &right, &rt), ERRCODE_TIMEOUT);
  EXPECT_EQ(NewCodes(), (Codes{kStop, kRead}));
  EXPECT_FALSE(sim_->IsCapturing());
  EXPECT_TRUE(left.cameraMatrix.empty() && right.cameraMatrix.empty() && rt.R.empty() && rt.T.empty());

  // The camera answers again: the read neither stops nor starts the stream.
  sim_->ClearAckModes();
  EXPECT_EQ(camera_->ReadCalibrateParam(&left, &right, &rt), 0);
  EXPECT_EQ(NewCodes(), (Codes{kRead}));
  EXPECT_FALSE(sim_->IsCapturing());
  EXPECT_EQ(cv::norm(rt.T, s.rt.T, cv::NORM_INF), 0.0);
}

TEST_F(CalibrationE2E, RefusedArgumentsReachNothing) {
  CalibrationSample s = Kelvo::sim::MakeCalibrationSample();
  s.rt.R = cv::Mat();  // Rodrigues would throw for it
  EXPECT_EQ(camera_->WriteCalibrateParam(&s.left, &s.right, &s.rt), ERRCODE_INVALIDARG);
  s = Kelvo::sim::MakeCalibrationSample();
  s.left.cameraMatrix.at<double>(0, 2) = 10000.0;
  EXPECT_EQ(camera_->WriteCalibrateParam(&s.left, &s.right, &s.rt), ERRCODE_INVALIDARG);
  EXPECT_EQ(camera_->WriteQMatrix(nullptr), ERRCODE_INVALIDARG);
  EXPECT_EQ(camera_->ReadQMatrix(nullptr), ERRCODE_INVALIDARG);
  EXPECT_EQ(NewCodes(), Codes{});
  EXPECT_TRUE(sim_->IsCapturing());
}

}  // namespace
