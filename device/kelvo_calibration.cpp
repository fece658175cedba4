// Calibration and Q-matrix operations of KelvoInterfaceImpl: the host's two
// views (Q, and the stereo calibration) of the device's one 192-byte
// calibration block.
//
// Each operation converts outside command_mutex_ (before the command when
// writing, after it when reading) and runs the device command under it with
// the stream stopped. The stream is started again only after the command
// succeeded: after a failed read or write it stays stopped. The block
// layouts and conversions are in device/cam_param.h.
//
// Every operation runs on the calling host thread and blocks for its
// exchange (the acknowledgement or the reply, up to about a second).
#include <cstdlib>
#include <exception>
#include <mutex>

#include "api/kelvo_errors.h"
#include "device/cam_param.h"
#include "device/kelvo_interface_impl.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// GBK-encoded log text.
constexpr const char* kTextBadInput = "\xca\xe4\xc8\xeb\xb2\xce\xca\xfd\xb4\xed\xce\xf3";

// The host's 16 doubles as a 4 x 4 matrix (a header over them, no copy).
cv::Mat QHeader(const double* q) { return cv::Mat(4, 4, CV_64F, const_cast<double*>(q)); }

}  // namespace

// --- Q view ------------------------------------------------------------------------------

int KelvoInterfaceImpl::ReadQMatrix(double* Q) try {
  KELVO_LOG(LOG_INFO, "Command: ReadQMatrix()");
  const int ready = CheckDeviceReady("Internal: Device Ready Failed");
  if (ready != 0) return ready;
  // A null Q would be written through once the block arrived: refused before
  // anything is sent.
  if (Q == nullptr) {
    KELVO_LOG(LOG_WARN, "Internal: CalculateQMatrix Failed");
    return ERRCODE_INVALIDARG;
  }
  char* block = nullptr;
  int length = 0;
  int result = ReadCamParamExchange(&block, &length, "Internal: Read CamParam Failed");
  if (result == 0) {
    cv::Mat q = QHeader(Q);
    result = CamParamToQMat(length, reinterpret_cast<const uint8_t*>(block), &q);
    if (result != 0) KELVO_LOG(LOG_WARN, "Internal: CalculateQMatrix Failed");
  }
  std::free(block);
  return result;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

int KelvoInterfaceImpl::WriteQMatrix(const double* Q) try {
  KELVO_LOG(LOG_INFO, "Command: WriteQMatrix(" << static_cast<const void*>(Q) << ")");
  const int ready = CheckDeviceReady("Internal: Device Ready Failed");
  if (ready != 0) return ready;
  uint8_t* block = nullptr;
  int length = 0;
  // A null Q would be read as 16 doubles: refused like a malformed matrix.
  int result = Q == nullptr ? ERRCODE_INVALIDARG : QMatToCamParam(QHeader(Q), &length, &block);
  if (result == 0) {
    result = WriteCamParamExchange(block, length);
  } else {
    KELVO_LOG(LOG_WARN, "Internal: CalculateQMatrix Failed");
  }
  std::free(block);
  return result;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

int KelvoInterfaceImpl::QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) {
  return QMatToCamParamDouble(Q, len, block);
}

int KelvoInterfaceImpl::CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) {
  return CamParamToQMatDouble(len, block, Q);
}

// --- calibration view ----------------------------------------------------------------------

int KelvoInterfaceImpl::WriteCalibrateParam(const CamIntrinsic* left, const CamIntrinsic* right,
                                            const StereoExtrinsic* rt) try {
  KELVO_LOG(LOG_INFO, "Command: WriteCalibrateParam()");
  const int ready = CheckDeviceReady("Device Ready Failed");
  if (ready != 0) return ready;
  double* block = nullptr;
  int length = 0;
  int result = CalibrateParamToCamParam(left, right, rt, &length, &block);
  if (result == 0) {
    result = WriteCamParamExchange(block, length);
  } else {
    KELVO_LOG(LOG_WARN, "CalculateQMatrix Failed");
  }
  std::free(block);
  return result;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

int KelvoInterfaceImpl::ReadCalibrateParam(CamIntrinsic* left, CamIntrinsic* right, StereoExtrinsic* rt) try {
  KELVO_LOG(LOG_INFO, "Command: ReadCalibrateParam()");
  const int ready = CheckDeviceReady("Device Ready Failed");
  if (ready != 0) return ready;
  char* block = nullptr;
  int length = 0;
  int result = ReadCamParamExchange(&block, &length, "Read CamParam Failed");
  if (result == 0) {
    result = CamParamToCalibrateParam(length, block, left, right, rt);
    if (result != 0) KELVO_LOG(LOG_WARN, "CalculateQMatrix Failed");
  }
  std::free(block);
  return result;
} catch (const std::exception&) {
  return ERRCODE_OUTOFMEMORY;
}

// --- the device command ------------------------------------------------------------------

int KelvoInterfaceImpl::WriteCamParam(const void* block, int size) {
  if (block == nullptr) {
    KELVO_LOG(LOG_WARN, kTextBadInput);
    return ERRCODE_INVALIDARG;
  }
  return SendCommand(COMMAND_WRITE_CAMPARAM, 0, block, size);
}

int KelvoInterfaceImpl::ReadCamParam(char** block, int* length) {
  if (*block == nullptr) *block = static_cast<char*>(std::calloc(kCamParamBytes, 1));
  if (*block == nullptr) return ERRCODE_OUTOFMEMORY;
  size_t received = 0;
  const int result = ReadFlashData(COMMAND_READ_CAMPARAM, *block, kCamParamBytes, &received);
  // The length is what the device sent, not the size of the block: taken as
  // a whole block, a short reply would hand the host the rest of the buffer
  // as calibration. The conversions refuse a short block.
  *length = static_cast<int>(received);
  return result;
}

int KelvoInterfaceImpl::WriteCamParamExchange(const void* block, int size) {
  CommandLock lock(this, "WriteCamParam");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  const bool wasStreaming = PauseStream();
  const int result = WriteCamParam(block, size);
  if (result != 0) return result;  // the stream stays stopped
  ResumeStream(wasStreaming);
  return 0;
}

int KelvoInterfaceImpl::ReadCamParamExchange(char** block, int* length, const char* failText) {
  CommandLock lock(this, "ReadCamParam");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  const bool wasStreaming = PauseStream();
  const int result = ReadCamParam(block, length);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, failText);
    return result;  // the stream stays stopped
  }
  ResumeStream(wasStreaming);
  return 0;
}

}  // namespace Kelvo
