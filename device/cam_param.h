// The device's 192-byte calibration block (CamParam) and its conversions to
// and from the host's matrices.
//
// Every device keeps one block, written with COMMAND_WRITE_CAMPARAM (7) and
// read with COMMAND_READ_CAMPARAM (8). The host sees it either as the 4 x 4
// reprojection matrix Q or as the stereo calibration; both views share the
// block, so writing one overwrites the other. Layouts, all values
// little-endian:
//
//   calibration (every kind): 24 doubles: left cx, cy, fx, fy, distortion
//     k1, k2, p1, p2, k3; the same nine for the right camera; the rotation
//     vector of R (cv::Rodrigues); T. The skew element is not stored.
//   Q, stereo cameras: Q(r,c) as a double at 8 * (4r + c), then 64 zero bytes.
//   Q, laser devices: Q(r,c) as a signed 32-bit integer at 4 * (4r + c), then
//     128 zero bytes; the integer is Q(r,c) times 1024 truncated toward zero,
//     with Q(0,3) and Q(1,3) times -1024 and Q(3,2) times 65536.
//
// Everything here is a pure function of its arguments: no lock, no I/O, any
// thread. Blocks handed out are allocated with malloc and freed by the caller
// with free. No function throws: OpenCV and allocation failures come back as
// error codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "api/kelvo_calibration.h"

namespace Kelvo {

constexpr uint16_t COMMAND_WRITE_CAMPARAM = 7;
constexpr uint16_t COMMAND_READ_CAMPARAM = 8;
constexpr int kCamParamBytes = 192;

// --- validity checks (strict comparisons; NaN fails every one) ----------------
// 16 < cx < 10000 and 16 < cy < 10000; false for a cameraMatrix that is not
// 3 x 3 CV_64F.
bool IsCamMatrixValid(const CamIntrinsic* intrinsic);
// 10 < |T| (L2) < 1000; false for a T that is not 3 x 1 CV_64F. R is not
// tested.
bool IsExtrinsicValid(const StereoExtrinsic* rt);
// IsCamMatrixValid(left), IsCamMatrixValid(right), IsExtrinsicValid(rt),
// stopping at the first failure.
bool IsCalibrateParamValid(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt);

// Shapes and element types the conversions can read without leaving the
// host's matrices: cameraMatrix 3 x 3, distCoeffs one column of at least 4
// rows, R 3 x 3, T 3 x 1, all single-channel CV_64F.
bool IsCamIntrinsicWellFormed(const CamIntrinsic* intrinsic);
bool IsExtrinsicWellFormed(const StereoExtrinsic* rt);

// --- calibration view --------------------------------------------------------
// Packs the calibration into a new block (*size = 192, *block malloc'ed).
// ERRCODE_INVALIDARG, with no block made, for a null argument, a matrix of
// another shape or type, or a calibration that fails IsCalibrateParamValid;
// ERRCODE_OUTOFMEMORY when the block cannot be allocated.
int CalibrateParamToCamParam(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt,
                             int* size, double** block);
// Unpacks a block of `length` bytes into the host's structures: cameraMatrix
// 3 x 3 with skew 0 and (2,2) = 1, distCoeffs 5 x 1, R rebuilt from the
// rotation vector, T 3 x 1. A null target is filled into a temporary and
// checked like the others. Returns 0, or ERRCODE_INVALIDARG when the stored
// values fail IsCalibrateParamValid (the targets then hold them all the same).
// A null block or one shorter than 192 bytes is ERRCODE_INVALIDARG with
// nothing written.
int CamParamToCalibrateParam(int length, const char* block, CamIntrinsic* left, CamIntrinsic* right,
                             StereoExtrinsic* rt);

// --- Q view, stereo camera layout (doubles) ----------------------------------
// ERRCODE_INVALIDARG for a Q that is empty, not 4 x 4 or not single-channel
// CV_64F.
int QMatToCamParamDouble(const cv::Mat& q, int* length, uint8_t** block);
// ERRCODE_INVALIDARG for a null q, a null block or one shorter than 192 bytes
// (q untouched). A q that is not a 4 x 4 CV_64F matrix is made one first.
int CamParamToQMatDouble(int length, const uint8_t* block, cv::Mat* q);

// --- Q view, laser device layout (fixed point) ---------------------------------
// The laser device kinds use these in place of the double layout, by
// overriding KelvoInterfaceImpl's two Q conversions:
//   int QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) override {
//     return QMatToCamParamFixedPoint(Q, len, block); }
//   int CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) override {
//     return CamParamToQMatFixedPoint(len, block, Q); }
// Checks and results as the double variants. A scaled value outside the
// int32 range is stored saturated (NaN as 0); it is not refused.
int QMatToCamParamFixedPoint(const cv::Mat& q, int* length, uint8_t** block);
int CamParamToQMatFixedPoint(int length, const uint8_t* block, cv::Mat* q);

// The stored integer of Q(row, col) = value in the laser layout, and back.
int32_t QElementToFixedPoint(int row, int col, double value);
double QElementFromFixedPoint(int row, int col, int32_t stored);

}  // namespace Kelvo
