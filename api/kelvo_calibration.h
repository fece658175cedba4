// Stereo calibration structures of the public camera interface
// (IKelvoCamera::WriteCalibrateParam / ReadCalibrateParam). They carry OpenCV
// matrices, so this is the one public header that needs OpenCV; hosts that do
// not use the calibration operations do not include it.
//
// WriteCalibrateParam refuses (ERRCODE_INVALIDARG, nothing sent) matrices of
// other shapes or element types than those below; OpenCV's calibration
// functions return distCoeffs as one row, which is passed as a column with
// D.reshape(1, (int)D.total()). ReadCalibrateParam returns cameraMatrix with
// skew 0 (the skew is not stored) and distCoeffs of 5 rows.
#pragma once

#include <opencv2/core.hpp>

// One camera's intrinsic parameters. Made with two empty matrices.
struct CamIntrinsic {
  cv::Mat cameraMatrix;  // 3 x 3, CV_64F: fx (0,0), fy (1,1), cx (0,2), cy (1,2)
  cv::Mat distCoeffs;    // one column, CV_64F, 4 or 5 rows: k1, k2, p1, p2[, k3] (further rows not stored)
};

// Rotation and translation between the two cameras. Made with two empty
// matrices.
struct StereoExtrinsic {
  cv::Mat R;  // 3 x 3, CV_64F
  cv::Mat T;  // 3 x 1, CV_64F
};
