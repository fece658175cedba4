// The library's version text and the names of its error codes, as the public
// GetVersion / GetErrorString report them.
#pragma once

namespace Kelvo {

// The version text GetVersion copies (7 characters).
inline constexpr char kLibraryVersion[] = "4.7.6.0";

// The text GetErrorString writes for a code that has no name.
inline constexpr char kNoErrorMatched[] = "NO_ERROR_MATCHED";

// Longest text ErrorCodeName returns, without its terminator.
inline constexpr int kMaxErrorNameLength = 23;

// The name of an error code ("ERRCODE_NO_ACK" for -10014), or kNoErrorMatched
// for a value without one (positive values and the unnamed codes
// ERRCODE_NOT_SUPPORTED, ERRCODE_DEVICE_BUSY, ERRCODE_NOT_STREAMING,
// ERRCODE_CHANNEL_EXISTS included). Returns a static string; any thread.
const char* ErrorCodeName(int code);

}  // namespace Kelvo
