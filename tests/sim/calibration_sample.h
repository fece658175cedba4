// Calibration data for tests of the calibration block: a stereo calibration
// whose stored values all differ (so a block built from it shows where each
// value went), the bytes a block of given doubles must hold, and the Q matrix
// of a rectified stereo pair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/kelvo_calibration.h"

namespace Kelvo::sim {

struct CalibrationSample {
  CamIntrinsic left;
  CamIntrinsic right;
  StereoExtrinsic rt;                // R made from `rotation` with cv::Rodrigues
  std::array<double, 3> rotation{};  // rotation vector of R
  // The 24 values in block order: left cx, cy, fx, fy, k1, k2, p1, p2, k3;
  // the same for the right camera; the rotation vector; T.
  std::array<double, 24> stored{};
};

// Every matrix CV_64F: cameraMatrix 3 x 3 with a non-zero skew (which is not
// stored), distCoeffs 5 x 1, R 3 x 3, T 3 x 1 (|T| about 120).
CalibrationSample MakeCalibrationSample();

// `values` as little-endian IEEE doubles, 8 bytes each, then zero bytes up to
// totalBytes.
std::vector<uint8_t> LeDoubles(std::span<const double> values, size_t totalBytes);

// Q, row order, of a rectified pair whose cameras share the principal point
// (cx, cy) and focal length f, the right camera at baseline tx along x:
//   [1 0 0 -cx; 0 1 0 -cy; 0 0 0 f; 0 0 -1/tx 0]
std::array<double, 16> RectifiedQ(double cx, double cy, double f, double tx);

}  // namespace Kelvo::sim
