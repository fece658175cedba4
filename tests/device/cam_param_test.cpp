// The calibration block's layouts and conversions, byte for byte, and the
// matrices they refuse.
#include "device/cam_param.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "api/kelvo_errors.h"
#include "tests/sim/calibration_sample.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::CalibrationSample;
using sim::LeDoubles;
using sim::MakeCalibrationSample;

// The two values at which the fixed-point Q layout saturates. They are not symmetric once scaled
// back: the lower one divided by 1024 is exactly -2097152, while the upper one gives a fraction
// just below 2097152.
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

// A block handed out by a conversion, freed with free().
struct OwnedBlock {
  uint8_t* data = nullptr;
  int length = 0;
  OwnedBlock() = default;
  // Takes the pointer and leaves null behind, so one destructor alone frees the block. Declaring
  // this constructor also removes the implicit copy, which would have led to a double free.
  OwnedBlock(OwnedBlock&& other) noexcept : data(std::exchange(other.data, nullptr)), length(other.length) {}
  OwnedBlock& operator=(OwnedBlock&&) = delete;
  ~OwnedBlock() { std::free(data); }
  // Returns a copy, so the result outlives the block. Null data gives an empty vector whatever the
  // length says.
  Bytes bytes() const { return data ? Bytes(data, data + length) : Bytes{}; }
};

// Runs the packing conversion and hands its return code back through result. The returned block
// owns whatever pointer the conversion stored, and stays null if it stored none.
OwnedBlock PackCalibration(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt,
                           int* result) {
  OwnedBlock block;
  double* out = nullptr;
  *result = CalibrateParamToCamParam(left, right, rt, &block.length, &out);
  // The calibration conversion hands out a double pointer and the Q conversions a byte pointer.
  // Viewing it as bytes lets one owner type serve both.
  block.data = reinterpret_cast<uint8_t*>(out);
  return block;
}

// The index counts doubles, not bytes: index 18 reads bytes 144 to 151. There is no bounds check,
// so the block must hold at least 8 * (index + 1) bytes. Decoding as little-endian keeps the
// result independent of the host's byte order.
double DoubleAt(const Bytes& block, size_t index) { return std::bit_cast<double>(LoadLe64(block.data() + 8 * index)); }

// --- calibration layout -----------------------------------------------------------------

TEST(CamParamCalibration, EveryValueLandsAtItsOffset) {
  const CalibrationSample s = MakeCalibrationSample();
  int result = -1;
  const OwnedBlock block = PackCalibration(&s.left, &s.right, &s.rt, &result);
  ASSERT_EQ(result, 0);
  // 192 bytes are 24 doubles. Stopping here on another length matters, since the ranges below are
  // cut at fixed offsets and would run past a shorter vector.
  ASSERT_EQ(block.length, 192);
  const Bytes got = block.bytes();
  const Bytes want = LeDoubles(s.stored, 192);
  // Everything but the rotation vector is copied bit for bit; the rotation
  // vector is cv::Rodrigues of R, which only comes back to within rounding.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 144), Bytes(want.begin(), want.begin() + 144));
  // Byte 168 is double 21, the first translation value. Bytes 144 to 167, left out of both exact
  // comparisons, are the three rotation vector doubles checked next.
  EXPECT_EQ(Bytes(got.begin() + 168, got.end()), Bytes(want.begin() + 168, want.end()));
  for (size_t i = 18; i < 21; ++i) EXPECT_NEAR(DoubleAt(got, i), s.stored[i], 1e-12) << "double " << i;
}

// The block has room for five distortion values per camera, whatever the row count of the host's
// vector. A missing fifth must be stored as zero, and rows past the fifth must not spill into the
// next camera's values.
TEST(CamParamCalibration, DistortionRowsBeyondTheFifthAndAFourRowVector) {
  struct Case {
    std::string what;
    std::vector<double> left;  // left distCoeffs rows
    std::array<double, 5> stored;
  };
  const Case cases[] = {
      {"4 rows: k3 stored as 0", {-0.5, 0.25, 0.125, -0.0625}, {-0.5, 0.25, 0.125, -0.0625, 0.0}},
      {"8 rows: the first five", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalibrationSample s = MakeCalibrationSample();
    // The vector becomes an N x 1 column of doubles, and true makes the matrix copy the values
    // instead of pointing into the case table.
    s.left.distCoeffs = cv::Mat(c.left, true);
    int result = -1;
    const OwnedBlock block = PackCalibration(&s.left, &s.right, &s.rt, &result);
    ASSERT_EQ(result, 0);
    // Doubles 0 to 3 hold the left camera matrix values, so the left distortion occupies 4 to 8.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(DoubleAt(block.bytes(), 4 + i), c.stored[i]) << "row " << i;
  }
}

// A view keeps the row step of its parent. Rows of the 3 x 3 view start 48 bytes apart, not 24,
// and elements of the column view lie 32 bytes apart, not 8. A conversion that assumed contiguous
// storage would pick up the -1 filler.
TEST(CamParamCalibration, MatricesThatAreViewsIntoLargerOnesAreReadThroughTheirSteps) {
  const CalibrationSample s = MakeCalibrationSample();
  cv::Mat big(6, 6, CV_64F, cv::Scalar(-1.0));
  // The target view already has the right size and type, so copyTo writes through it into the
  // parent instead of allocating. The rectangle is x 2, y 1: columns 2 to 4 of rows 1 to 3.
  s.left.cameraMatrix.copyTo(big(cv::Rect(2, 1, 3, 3)));
  cv::Mat bigT(3, 4, CV_64F, cv::Scalar(-1.0));
  s.rt.T.copyTo(bigT.col(2));
  // Copying the structure copies only matrix headers. Assigning the view afterwards redirects this
  // copy's header and leaves the sample's matrix as it was.
  CamIntrinsic left = s.left;
  left.cameraMatrix = big(cv::Rect(2, 1, 3, 3));
  StereoExtrinsic rt = s.rt;
  rt.T = bigT.col(2);
  int result = -1;
  const OwnedBlock block = PackCalibration(&left, &s.right, &rt, &result);
  ASSERT_EQ(result, 0);
  const Bytes want = LeDoubles(s.stored, 192);
  const Bytes got = block.bytes();
  // The first 32 bytes are the four left camera matrix values, and the translation starts at 168.
  // Only these two parts come from the views, so only they are compared.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 32), Bytes(want.begin(), want.begin() + 32));
  EXPECT_EQ(Bytes(got.begin() + 168, got.end()), Bytes(want.begin() + 168, want.end()));
}

TEST(CamParamCalibration, ABlockReadBackGivesTheHostsStructures) {
  const CalibrationSample s = MakeCalibrationSample();
  const Bytes block = LeDoubles(s.stored, 192);
  CamIntrinsic left, right;
  StereoExtrinsic rt;
  ASSERT_EQ(CamParamToCalibrateParam(192, reinterpret_cast<const char*>(block.data()), &left, &right, &rt), 0);

  // The block carries four numbers per camera matrix. The other five entries, the zeros and the
  // bottom right 1, have to be supplied by the conversion, so the expected matrices are written
  // out in full.
  const cv::Mat wantLeft = (cv::Mat_<double>(3, 3) << 1001.5, 0, 640.125, 0, 1002.25, 480.375, 0, 0, 1);
  const cv::Mat wantRight = (cv::Mat_<double>(3, 3) << 1011.5, 0, 650.625, 0, 1012.25, 470.875, 0, 0, 1);
  ASSERT_EQ(left.cameraMatrix.type(), CV_64F);
  // NORM_INF of a difference is its largest absolute element, so 0.0 means that every element
  // matches exactly.
  EXPECT_EQ(cv::norm(left.cameraMatrix, wantLeft, cv::NORM_INF), 0.0);  // skew 0, (2,2) = 1
  EXPECT_EQ(cv::norm(right.cameraMatrix, wantRight, cv::NORM_INF), 0.0);
  // cv::Size takes width first, so this is five rows by one column. The shape is asserted
  // beforehand because cv::norm throws on matrices of different sizes.
  ASSERT_EQ(left.distCoeffs.size(), cv::Size(1, 5));
  ASSERT_EQ(right.distCoeffs.size(), cv::Size(1, 5));
  EXPECT_EQ(cv::norm(left.distCoeffs, s.left.distCoeffs, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(right.distCoeffs, s.right.distCoeffs, cv::NORM_INF), 0.0);
  ASSERT_EQ(rt.R.size(), cv::Size(3, 3));
  EXPECT_LT(cv::norm(rt.R, s.rt.R, cv::NORM_INF), 1e-12);  // rebuilt from the rotation vector
  ASSERT_EQ(rt.T.size(), cv::Size(1, 3));
  EXPECT_EQ(cv::norm(rt.T, s.rt.T, cv::NORM_INF), 0.0);

  // Null targets are filled into temporaries and checked all the same.
  CamIntrinsic onlyRight;
  EXPECT_EQ(CamParamToCalibrateParam(192, reinterpret_cast<const char*>(block.data()), nullptr, &onlyRight, nullptr),
            0);
  EXPECT_EQ(cv::norm(onlyRight.cameraMatrix, wantRight, cv::NORM_INF), 0.0);
  // Only the left camera is spoiled, and the call below passes null for it. The error therefore
  // shows that values the host did not ask for are still validated, and that a cx of exactly 16 is
  // already refused.
  std::array<double, 24> badLeft = s.stored;
  badLeft[0] = 16.0;  // left cx at the bound
  const Bytes bad = LeDoubles(badLeft, 192);
  EXPECT_EQ(CamParamToCalibrateParam(192, reinterpret_cast<const char*>(bad.data()), nullptr, &onlyRight, nullptr),
            ERRCODE_INVALIDARG);
}

// Unlike a short block, a complete one with bad values is still unpacked: the caller gets both the
// error code and the offending numbers. Code that treats an error as "outputs untouched" would be
// wrong here.
TEST(CamParamCalibration, AStoredBlockFailingTheChecksIsHandedOverAndRefused) {
  CalibrationSample s = MakeCalibrationSample();
  // Each camera takes nine doubles, four for the matrix and five for the distortion, so index 9
  // opens the right camera's part.
  s.stored[9] = 12.0;     // right cx below 16
  s.stored[21] = 5000.0;  // |T| above 1000
  const Bytes block = LeDoubles(s.stored, 192);
  CamIntrinsic left, right;
  StereoExtrinsic rt;
  EXPECT_EQ(CamParamToCalibrateParam(192, reinterpret_cast<const char*>(block.data()), &left, &right, &rt),
            ERRCODE_INVALIDARG);
  // Reading an element of an empty matrix is not valid, so the test stops here if nothing was
  // filled in.
  ASSERT_FALSE(right.cameraMatrix.empty());
  EXPECT_EQ(right.cameraMatrix.at<double>(0, 2), 12.0);
  ASSERT_FALSE(rt.T.empty());
  EXPECT_EQ(rt.T.at<double>(0, 0), 5000.0);
}

TEST(CamParamCalibration, AShortOrMissingBlockWritesNothing) {
  const CalibrationSample s = MakeCalibrationSample();
  const Bytes block = LeDoubles(s.stored, 192);
  // The matrix header is copied and its data shared with the sample's right camera. The pointer
  // check below then catches a replaced matrix, and the value check catches one overwritten in
  // place.
  CamIntrinsic left = s.right;  // what the host held before
  const double* before = left.cameraMatrix.ptr<double>();
  StereoExtrinsic rt;
  EXPECT_EQ(CamParamToCalibrateParam(191, reinterpret_cast<const char*>(block.data()), &left, nullptr, &rt),
            ERRCODE_INVALIDARG);
  EXPECT_EQ(CamParamToCalibrateParam(192, nullptr, &left, nullptr, &rt), ERRCODE_INVALIDARG);
  EXPECT_EQ(left.cameraMatrix.ptr<double>(), before);
  EXPECT_EQ(left.cameraMatrix.at<double>(0, 2), 650.625);
  EXPECT_TRUE(rt.R.empty());
  EXPECT_TRUE(rt.T.empty());
}

// --- Q layouts -----------------------------------------------------------------------------

cv::Mat DistinctQ() {
  cv::Mat q(4, 4, CV_64F);
  // Signs alternate and magnitudes grow by 1.125, so swapped, transposed or sign-flipped elements
  // cannot pass unnoticed. Multiples of 1.125 times 1024 are whole numbers (1.125 becomes 1152),
  // so the fixed-point layout also holds them without truncation.
  for (int i = 0; i < 16; ++i) q.at<double>(i / 4, i % 4) = (i % 2 ? -1.0 : 1.0) * (i + 1) * 1.125;
  return q;
}

// Sixteen doubles fill 128 bytes, and the remaining 64 of the block must be zero.
TEST(CamParamQDouble, SixteenDoublesInRowOrderThenZeros) {
  const cv::Mat q = DistinctQ();
  OwnedBlock block;
  ASSERT_EQ(QMatToCamParamDouble(q, &block.length, &block.data), 0);
  std::vector<double> values(q.begin<double>(), q.end<double>());
  EXPECT_EQ(block.bytes(), LeDoubles(values, 192));

  double host[16];
  std::fill(std::begin(host), std::end(host), -7.0);
  // This matrix is only a header over the host's array. A conversion that gave it newly allocated
  // storage would leave the array at -7.
  cv::Mat back(4, 4, CV_64F, host);
  ASSERT_EQ(CamParamToQMatDouble(block.length, block.data, &back), 0);
  EXPECT_EQ(back.data, reinterpret_cast<uchar*>(host));  // written into the host's array
  EXPECT_EQ(std::vector<double>(host, host + 16), values);
}

// Each element is multiplied by the scale of its position, truncated toward zero and clamped to
// int32. Reading back divides by the same scale, so the value returned can differ from the one
// stored.
TEST(CamParamQFixedPoint, ScaledTruncatedAndSaturatedPerElement) {
  struct Case {
    int row, col;
    double value;
    int32_t stored;
    double readBack;
  };
  // In the first row, -0.3 * -1024 = 307.2 is stored as 307, and 307 / -1024 reads back as
  // -0.2998046875. In the second, 0.001234 * 65536 = 80.87 is stored as 80, which reads back as 80
  // / 65536.
  const Case cases[] = {
      {0, 3, -0.3, 307, -0.2998046875},
      {3, 2, 0.001234, 80, 0.001220703125},
      {0, 0, 1.5, 1536, 1.5},
      {1, 3, 240.5, -246272, 240.5},
      {2, 3, 800.7, 819916, 800.69921875},  // 819916.8 truncated toward zero
      {1, 1, -0.0009, 0, 0.0},              // -0.92 truncated toward zero
      {0, 1, -2.75, -2816, -2.75},
      {3, 2, -0.75, -49152, -0.75},
      {0, 0, 2147483647.0 / 1024, kInt32Max, 2147483647.0 / 1024},
      // Out of the int32 range: saturated, not refused.
      {3, 3, 1e7, kInt32Max, 2147483647.0 / 1024},
      {2, 2, -1e7, kInt32Min, -2097152.0},
      {0, 3, -3e6, kInt32Max, -2147483647.0 / 1024},  // the -1024 scale flips the sign
      {3, 2, 40000.0, kInt32Max, 2147483647.0 / 65536},
      {1, 2, std::numeric_limits<double>::infinity(), kInt32Max, 2147483647.0 / 1024},
      {2, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Q(" << c.row << "," << c.col << ") = " << c.value);
    EXPECT_EQ(QElementToFixedPoint(c.row, c.col, c.value), c.stored);
    EXPECT_EQ(QElementFromFixedPoint(c.row, c.col, c.stored), c.readBack);

    // The same through a whole block: the integer at 4 * (4r + c), the rest
    // of the block zero.
    cv::Mat q = cv::Mat::zeros(4, 4, CV_64F);
    // With a single nonzero element, comparing the whole block also proves that nothing was
    // written at another position.
    q.at<double>(c.row, c.col) = c.value;
    OwnedBlock block;
    ASSERT_EQ(QMatToCamParamFixedPoint(q, &block.length, &block.data), 0);
    Bytes want(192, 0);
    // The cast keeps the bit pattern, so negative values are expected in two's complement. For
    // Q(3,2) the offset is 4 * 14 = 56.
    StoreLe32(want.data() + 4 * (4 * c.row + c.col), static_cast<uint32_t>(c.stored));
    EXPECT_EQ(block.bytes(), want);
    cv::Mat back;
    ASSERT_EQ(CamParamToQMatFixedPoint(block.length, block.data, &back), 0);
    ASSERT_EQ(back.type(), CV_64F);
    ASSERT_EQ(back.size(), cv::Size(4, 4));
    EXPECT_EQ(back.at<double>(c.row, c.col), c.readBack);
  }
}

TEST(CamParamQFixedPoint, EveryElementAtItsOffset) {
  // DistinctQ() scaled: 1024 for every element but Q(0,3), Q(1,3) (-1024)
  // and Q(3,2) (65536).
  const int32_t want[16] = {1152,  -2304,  3456,  4608,  5760,  -6912,   8064,  9216,
                            10368, -11520, 12672, -13824, 14976, -16128, 1105920, -18432};
  OwnedBlock block;
  ASSERT_EQ(QMatToCamParamFixedPoint(DistinctQ(), &block.length, &block.data), 0);
  ASSERT_EQ(block.length, 192);
  const Bytes got = block.bytes();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<int32_t>(LoadLe32(got.data() + 4 * i)), want[i]) << "element " << i;
  // Sixteen 4-byte integers end at byte 64, leaving 128 bytes that must be zero.
  EXPECT_EQ(Bytes(got.begin() + 64, got.end()), Bytes(128, 0));
}

TEST(CamParamQ, MalformedMatricesAndShortBlocksAreRefused) {
  using Pack = int (*)(const cv::Mat&, int*, uint8_t**);
  using Unpack = int (*)(int, const uint8_t*, cv::Mat*);
  // Both layouts share their function signatures, so one loop puts the same refusals to each.
  const std::pair<Pack, Unpack> layouts[] = {{QMatToCamParamDouble, CamParamToQMatDouble},
                                             {QMatToCamParamFixedPoint, CamParamToQMatFixedPoint}};
  const std::pair<std::string, cv::Mat> bad[] = {
      {"empty", cv::Mat()},
      {"3 x 3", cv::Mat::eye(3, 3, CV_64F)},
      {"4 x 3", cv::Mat::zeros(4, 3, CV_64F)},
      {"4 x 4 float", cv::Mat::eye(4, 4, CV_32F)},
      {"4 x 4 two channels", cv::Mat(4, 4, CV_64FC2, cv::Scalar(1, 1))},
  };
  for (size_t layout = 0; layout < 2; ++layout) {
    SCOPED_TRACE(layout == 0 ? "doubles" : "fixed point");
    const auto [pack, unpack] = layouts[layout];
    for (const auto& [what, q] : bad) {
      SCOPED_TRACE(what);
      OwnedBlock block;
      EXPECT_EQ(pack(q, &block.length, &block.data), ERRCODE_INVALIDARG);
      // A refusal must leave the output pointer null, since a host that frees only on success
      // would leak anything handed out here.
      EXPECT_EQ(block.data, nullptr);
    }
    // The filler decodes to nonzero values in both layouts, so any write by a refused call would
    // show up in the zeroed host array.
    const Bytes full(192, 0x11);
    double host[16] = {};
    cv::Mat q(4, 4, CV_64F, host);
    EXPECT_EQ(unpack(191, full.data(), &q), ERRCODE_INVALIDARG);
    EXPECT_EQ(unpack(192, nullptr, &q), ERRCODE_INVALIDARG);
    EXPECT_EQ(unpack(192, full.data(), nullptr), ERRCODE_INVALIDARG);
    EXPECT_EQ(std::vector<double>(host, host + 16), std::vector<double>(16, 0.0));
  }
}

}  // namespace
}  // namespace Kelvo
