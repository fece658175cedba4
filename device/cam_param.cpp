/*
 * Converts a stereo calibration and a 4 x 4 Q matrix to and from a little-endian block of
 * kCamParamBytes. The block has three views: the calibration as 24 doubles, Q as 16 doubles, and Q
 * as 16 fixed-point int32 values. Nothing in the block records which view was written, so the
 * reader must use the matching function. The packing functions check matrix shapes before reading,
 * fill a zeroed block and hand its ownership to the caller, setting the outputs only on success.
 */
#include "device/cam_param.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "api/kelvo_errors.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// Calibration layout: double indexes.
constexpr int kLeftFirst = 0;
// Each camera takes nine doubles: four from the camera matrix and five distortion coefficients. So
// the right camera starts at double 9, byte 72.
constexpr int kRightFirst = 9;
constexpr int kRotationFirst = 18;
constexpr int kTranslationFirst = 21;
// 2 * 9 camera doubles, 3 of rotation vector and 3 of translation. CamParamToCalibrateParam
// asserts at compile time that these 24 doubles, 192 bytes, are exactly the block.
constexpr int kCalibrationDoubles = 24;
constexpr int kStoredDistCoeffs = 5;
// Four coefficients are enough on input; the stored fifth is then 0.
constexpr int kMinDistCoeffs = 4;

// Validity bounds.
constexpr double kMinPrincipalPoint = 16.0;
constexpr double kMaxPrincipalPoint = 10000.0;
constexpr double kMinBaseline = 10.0;
// Both bounds are exclusive and apply to the length of T, in whatever unit T is given.
constexpr double kMaxBaseline = 1000.0;

// Laser fixed-point scales.
constexpr double kFixedPointScale = 1024.0;
constexpr double kFixedPointScaleQ32 = 65536.0;

// The blocks come from calloc, so they must go back through free, not delete. The same holds for a
// caller that receives a released block.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

// A zeroed block of kCamParamBytes, or null.
Block NewBlock() { return Block(static_cast<uint8_t*>(std::calloc(kCamParamBytes, 1))); }

// The element type must match exactly, because at<double> reads the raw bytes as doubles without
// converting them.
bool IsDoubleMatrix(const cv::Mat& m, int rows, int cols) {
  return m.dims == 2 && m.rows == rows && m.cols == cols && m.type() == CV_64FC1;
}

double LoadDouble(const uint8_t* p) { return std::bit_cast<double>(LoadLe64(p)); }
void StoreDouble(uint8_t* p, double v) { StoreLe64(p, std::bit_cast<uint64_t>(v)); }

// Doubles 0..8 of one camera from its intrinsics (well formed).
void PackIntrinsic(const CamIntrinsic& in, uint8_t* dst) {
  // The stored order is cx, cy, fx, fy: the principal point comes before the focal lengths.
  const cv::Mat& k = in.cameraMatrix;
  const double values[4] = {k.at<double>(0, 2), k.at<double>(1, 2), k.at<double>(0, 0), k.at<double>(1, 1)};
  for (int i = 0; i < 4; ++i) StoreDouble(dst + 8 * i, values[i]);
  const cv::Mat& d = in.distCoeffs;
  // Coefficients after the fifth are dropped.
  for (int i = 0; i < kStoredDistCoeffs; ++i) StoreDouble(dst + 8 * (4 + i), i < d.rows ? d.at<double>(i, 0) : 0.0);
}

// The reverse of PackIntrinsic. Entries of the camera matrix that are not stored come back as 0,
// with 1 in the corner, and the distortion vector has five rows even if four were packed.
void UnpackIntrinsic(const uint8_t* src, CamIntrinsic* out) {
  cv::Mat k = cv::Mat::zeros(3, 3, CV_64F);
  k.at<double>(0, 2) = LoadDouble(src);
  k.at<double>(1, 2) = LoadDouble(src + 8);
  k.at<double>(0, 0) = LoadDouble(src + 16);
  k.at<double>(1, 1) = LoadDouble(src + 24);
  k.at<double>(2, 2) = 1.0;
  cv::Mat d(kStoredDistCoeffs, 1, CV_64F);
  for (int i = 0; i < kStoredDistCoeffs; ++i) d.at<double>(i, 0) = LoadDouble(src + 8 * (4 + i));
  out->cameraMatrix = k;
  out->distCoeffs = d;
}

// Makes *q a 4 x 4 CV_64F matrix (a header over the host's array already is
// one, and keeps pointing at it).
void MakeQ(cv::Mat* q) {
  if (!IsDoubleMatrix(*q, 4, 4)) q->create(4, 4, CV_64F);
}

}  // namespace

// --- checks ----------------------------------------------------------------------

bool IsCamIntrinsicWellFormed(const CamIntrinsic* intrinsic) {
  // The distortion coefficients must be a column: a 1 x 5 row is refused, a 5 x 1 or 8 x 1 column
  // passes.
  if (intrinsic == nullptr) return false;
  const cv::Mat& d = intrinsic->distCoeffs;
  return IsDoubleMatrix(intrinsic->cameraMatrix, 3, 3) && d.dims == 2 && d.cols == 1 && d.rows >= kMinDistCoeffs &&
         d.type() == CV_64FC1;
}

bool IsExtrinsicWellFormed(const StereoExtrinsic* rt) {
  return rt != nullptr && IsDoubleMatrix(rt->R, 3, 3) && IsDoubleMatrix(rt->T, 3, 1);
}

// Looks at the principal point only. The comparisons are strict, so exactly 16 fails, and so does
// NaN, for which each comparison is false.
bool IsCamMatrixValid(const CamIntrinsic* intrinsic) {
  if (intrinsic == nullptr || !IsDoubleMatrix(intrinsic->cameraMatrix, 3, 3)) return false;
  const double cx = intrinsic->cameraMatrix.at<double>(0, 2);
  const double cy = intrinsic->cameraMatrix.at<double>(1, 2);
  return cx > kMinPrincipalPoint && cx < kMaxPrincipalPoint && cy > kMinPrincipalPoint && cy < kMaxPrincipalPoint;
}

bool IsExtrinsicValid(const StereoExtrinsic* rt) {
  if (rt == nullptr || !IsDoubleMatrix(rt->T, 3, 1)) return false;
  // The length is used, so the direction and sign of T do not matter: (-60, 0, 0) has norm 60 and
  // passes, while the same baseline given as 0.06 fails.
  const double norm = cv::norm(rt->T, cv::NORM_L2);
  return norm > kMinBaseline && norm < kMaxBaseline;
}

bool IsCalibrateParamValid(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt) {
  return IsCamMatrixValid(left) && IsCamMatrixValid(right) && IsExtrinsicValid(rt);
}

// --- calibration view ------------------------------------------------------------------

int CalibrateParamToCamParam(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt,
                             int* size, double** block) try {
  if (left == nullptr || right == nullptr || rt == nullptr || size == nullptr || block == nullptr)
    return ERRCODE_INVALIDARG;
  // Every matrix is checked for shape and type before it is read. Unchecked,
  // an empty or non-3x3 R makes cv::Rodrigues throw, a float R makes it
  // reallocate the rotation vector as floats (three doubles read from it go
  // past its end), and a camera matrix, distortion vector or T smaller than
  // documented is read past its end.
  if (!IsCamIntrinsicWellFormed(left) || !IsCamIntrinsicWellFormed(right) || !IsExtrinsicWellFormed(rt))
    return ERRCODE_INVALIDARG;
  if (!IsCalibrateParamValid(left, right, rt)) return ERRCODE_INVALIDARG;

  // The rotation is stored as a three-element Rodrigues vector instead of nine matrix entries; the
  // identity matrix gives three zeros.
  cv::Mat rotation(3, 1, CV_64F);
  cv::Rodrigues(rt->R, rotation);

  Block out = NewBlock();
  if (!out) return ERRCODE_OUTOFMEMORY;
  uint8_t* p = out.get();
  PackIntrinsic(*left, p + 8 * kLeftFirst);
  PackIntrinsic(*right, p + 8 * kRightFirst);
  for (int i = 0; i < 3; ++i) StoreDouble(p + 8 * (kRotationFirst + i), rotation.at<double>(i, 0));
  for (int i = 0; i < 3; ++i) StoreDouble(p + 8 * (kTranslationFirst + i), rt->T.at<double>(i, 0));
  *size = kCamParamBytes;
  *block = reinterpret_cast<double*>(out.release());
  return 0;
} catch (const cv::Exception& e) {
  // cv::Exception derives from std::exception, so this handler has to come first; otherwise
  // OpenCV's errors would be reported as out of memory.
  KELVO_LOG(LOG_WARN, "Internal: CalibrateParamToCamParam Exception: " << e.what());
  return ERRCODE_INVALIDARG;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

int CamParamToCalibrateParam(int length, const char* block, CamIntrinsic* left, CamIntrinsic* right,
                             StereoExtrinsic* rt) try {
  static_assert(kCalibrationDoubles * 8 == kCamParamBytes);
  // A longer buffer is accepted, and the bytes after the block are ignored.
  if (block == nullptr || length < kCamParamBytes) return ERRCODE_INVALIDARG;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(block);
  CamIntrinsic leftTemp, rightTemp;
  StereoExtrinsic rtTemp;
  // A target the caller does not want may be null. A local stands in for it, so that the validity
  // check at the end still covers all three parts.
  if (left == nullptr) left = &leftTemp;
  if (right == nullptr) right = &rightTemp;
  if (rt == nullptr) rt = &rtTemp;

  // Everything is converted before the first target is written, so that a
  // failure part-way leaves the host's structures as they were.
  CamIntrinsic leftOut, rightOut;
  UnpackIntrinsic(p + 8 * kLeftFirst, &leftOut);
  UnpackIntrinsic(p + 8 * kRightFirst, &rightOut);
  cv::Mat rotation(3, 1, CV_64F);
  for (int i = 0; i < 3; ++i) rotation.at<double>(i, 0) = LoadDouble(p + 8 * (kRotationFirst + i));
  StereoExtrinsic rtOut;
  cv::Rodrigues(rotation, rtOut.R);
  rtOut.T.create(3, 1, CV_64F);
  for (int i = 0; i < 3; ++i) rtOut.T.at<double>(i, 0) = LoadDouble(p + 8 * (kTranslationFirst + i));

  *left = leftOut;
  *right = rightOut;
  *rt = rtOut;
  // The targets are already written here: for a block with out-of-range values the caller gets
  // ERRCODE_INVALIDARG together with the converted values.
  return IsCalibrateParamValid(left, right, rt) ? 0 : ERRCODE_INVALIDARG;
} catch (const cv::Exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: CamParamToCalibrateParam Exception: " << e.what());
  return ERRCODE_INVALIDARG;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

// --- Q view, doubles ---------------------------------------------------------------------

int QMatToCamParamDouble(const cv::Mat& q, int* length, uint8_t** block) {
  // Q is stored row by row, so element (2, 3) is double 11, at byte 88. The 16 doubles fill 128
  // bytes and the rest of the block stays zero.
  if (length == nullptr || block == nullptr || !IsDoubleMatrix(q, 4, 4)) return ERRCODE_INVALIDARG;
  Block out = NewBlock();
  if (!out) return ERRCODE_OUTOFMEMORY;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) StoreDouble(out.get() + 8 * (4 * r + c), q.at<double>(r, c));
  *length = kCamParamBytes;
  *block = out.release();
  return 0;
}

int CamParamToQMatDouble(int length, const uint8_t* block, cv::Mat* q) try {
  if (q == nullptr || block == nullptr || length < kCamParamBytes) return ERRCODE_INVALIDARG;
  // Allocating the matrix can throw, which the handler below turns into ERRCODE_OUTOFMEMORY.
  MakeQ(q);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) q->at<double>(r, c) = LoadDouble(block + 8 * (4 * r + c));
  return 0;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

// --- Q view, fixed point -----------------------------------------------------------------

namespace {

// Packing multiplies by this scale and unpacking divides by it, so both directions must share it.
// Elements (0, 3) and (1, 3) change sign in storage: -640 becomes -640 * -1024 = 655360. Element
// (3, 2) gets the finer scale: 1/60 * 65536 = 1092.27, stored as 1092, where 1024 would leave only
// 17.
double FixedPointScale(int row, int col) {
  if (col == 3 && (row == 0 || row == 1)) return -kFixedPointScale;
  if (row == 3 && col == 2) return kFixedPointScaleQ32;
  return kFixedPointScale;
}

}  // namespace

int32_t QElementToFixedPoint(int row, int col, double value) {
  const double scaled = value * FixedPointScale(row, col);
  // Converting a double outside the int32 range (or NaN) to int32 is
  // undefined behaviour: such a value is stored saturated, NaN as 0.
  if (std::isnan(scaled)) return 0;
  // Both int32 limits are exact as doubles, so these comparisons are not blurred by rounding.
  if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(scaled);  // truncates toward zero
}

// Recovers the value to within one step of its scale, unless it was saturated or NaN: 1092 at (3,
// 2) gives 1092 / 65536 = 0.016663 for an original 1/60.
double QElementFromFixedPoint(int row, int col, int32_t stored) {
  return static_cast<double>(stored) / FixedPointScale(row, col);
}

// Same row order as the double view but with 4-byte elements, so element (2, 3) is at byte 44 and
// Q fills only the first 64 bytes.
int QMatToCamParamFixedPoint(const cv::Mat& q, int* length, uint8_t** block) {
  if (length == nullptr || block == nullptr || !IsDoubleMatrix(q, 4, 4)) return ERRCODE_INVALIDARG;
  Block out = NewBlock();
  if (!out) return ERRCODE_OUTOFMEMORY;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      StoreLe32(out.get() + 4 * (4 * r + c), static_cast<uint32_t>(QElementToFixedPoint(r, c, q.at<double>(r, c))));
  *length = kCamParamBytes;
  *block = out.release();
  return 0;
}

int CamParamToQMatFixedPoint(int length, const uint8_t* block, cv::Mat* q) try {
  // The whole block length is required, although only the first 64 bytes are read.
  if (q == nullptr || block == nullptr || length < kCamParamBytes) return ERRCODE_INVALIDARG;
  MakeQ(q);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      q->at<double>(r, c) = QElementFromFixedPoint(r, c, static_cast<int32_t>(LoadLe32(block + 4 * (4 * r + c))));
  return 0;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

}  // namespace Kelvo
