// Error codes of the library: every operation returns 0 or one of these.
// Standalone (no includes) so that the capture layer can return the same
// values as the public interface.
#pragma once

#define ERRCODE_OK 0
#define ERRCODE_NOTIMPL (-10001)
#define ERRCODE_NOINTERFACE (-10002)
#define ERRCODE_POINTER (-10003)
#define ERRCODE_NOT_INITIALIZED (-10004)
#define ERRCODE_FAILED (-10005)
#define ERRCODE_UNEXPECTED (-10006)
#define ERRCODE_ACCESSDENIED (-10007)
#define ERRCODE_INVALIDHANDLE (-10008)
#define ERRCODE_OUTOFMEMORY (-10009)
#define ERRCODE_INVALIDARG (-10010)
#define ERRCODE_TIMEOUT (-10011)
#define ERRCODE_BUFFER_SIZE (-10012)
#define ERRCODE_INIT_NETWORK (-10013)
#define ERRCODE_NO_ACK (-10014)
#define ERRCODE_EXCEPTION (-10015)
#define ERRCODE_NO_DATA (-10016)
#define ERRCODE_SET_IPADDR (-10017)
#define ERRCODE_EMPTY_DATA (-10018)
#define ERRCODE_MORE_DATA (-10019)
#define ERRCODE_END_OF_STREAM (-10020)
#define ERRCODE_USB_NO_DEVICE (-10030)
#define ERRCODE_USB_OPEN_FAIL (-10031)
#define ERRCODE_USB_NO_ENDPOINT (-10032)
#define ERRCODE_USB_READ_ERROR (-10033)
#define ERRCODE_USB_WRITE_ERROR (-10034)
// Returned, but without a name in the error table.
#define ERRCODE_NOT_SUPPORTED (-10035)
#define ERRCODE_DEVICE_BUSY (-10036)
#define ERRCODE_NOT_STREAMING (-10037)
#define ERRCODE_CHANNEL_EXISTS (-10039)
// A failed UDP send returns this plus the send's non-positive result.
#define ERRCODE_SEND_ERROR (-11000)
