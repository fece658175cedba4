/*
 * Builds one fixed stereo calibration in two matching forms, OpenCV matrices and a flat list of 24
 * doubles, and packs such lists into little-endian bytes.
 */
#include "tests/sim/calibration_sample.h"

#include <algorithm>
#include <bit>

#include <opencv2/calib3d.hpp>

#include "utility/byte_order.h"

namespace Kelvo::sim {

namespace {

CamIntrinsic Intrinsic(double fx, double fy, double cx, double cy, const std::array<double, 5>& dist) {
  CamIntrinsic in;
  // The skew of 0.5 appears only in this matrix; the flat stored list has no entry for it.
  in.cameraMatrix = (cv::Mat_<double>(3, 3) << fx, 0.5, cx, 0, fy, cy, 0, 0, 1);
  in.distCoeffs = cv::Mat(5, 1, CV_64F);
  for (int i = 0; i < 5; ++i) in.distCoeffs.at<double>(i, 0) = dist[static_cast<size_t>(i)];
  return in;
}

}  // namespace

CalibrationSample MakeCalibrationSample() {
  CalibrationSample s;
  s.left = Intrinsic(1001.5, 1002.25, 640.125, 480.375, {-0.11, 0.012, 0.0013, -0.0014, 0.00015});
  s.right = Intrinsic(1011.5, 1012.25, 650.625, 470.875, {-0.21, 0.022, 0.0023, -0.0024, 0.00025});
  s.rotation = {0.011, -0.022, 0.033};
  cv::Mat vector = (cv::Mat_<double>(3, 1) << s.rotation[0], s.rotation[1], s.rotation[2]);
  cv::Rodrigues(vector, s.rt.R);
  s.rt.T = (cv::Mat_<double>(3, 1) << -120.5, 1.25, -0.75);
  // Repeats the values above by hand, so change both together: per eye cx, cy, fx, fy and five
  // distortion terms, then the rotation vector (not the 3x3 matrix) and the translation.
  s.stored = {640.125, 480.375, 1001.5, 1002.25, -0.11, 0.012, 0.0013, -0.0014, 0.00015,
              650.625, 470.875, 1011.5, 1012.25, -0.21, 0.022, 0.0023, -0.0024, 0.00025,
              0.011,   -0.022,  0.033,  -120.5,  1.25,  -0.75};
  return s;
}

std::vector<uint8_t> LeDoubles(std::span<const double> values, size_t totalBytes) {
  // Pads with zeros but never truncates: 24 values with totalBytes 100 still give 192 bytes.
  std::vector<uint8_t> bytes(std::max(totalBytes, values.size() * 8), 0);
  for (size_t i = 0; i < values.size(); ++i) StoreLe64(bytes.data() + 8 * i, std::bit_cast<uint64_t>(values[i]));
  return bytes;
}

// Row-major, applied to (x, y, disparity, 1): W = -disparity / tx, so tx must be nonzero, and a
// negative tx gives positive disparities a positive W. The final 0 assumes both eyes share cx.
std::array<double, 16> RectifiedQ(double cx, double cy, double f, double tx) {
  return {1, 0, 0, -cx, 0, 1, 0, -cy, 0, 0, 0, f, 0, 0, -1.0 / tx, 0};
}

}  // namespace Kelvo::sim
