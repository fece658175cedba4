// Types shared along the capture path: the stream geometry and the callbacks
// through which the capture library reaches the device object.
#pragma once

#include <cstdint>
#include <functional>

#include "api/kelvo_events.h"

struct SDnKelvoDeviceInfo;  // public USB device-list entry

namespace Kelvo {

class VCMFrameBuffer;
struct NetwrokInterfaceInfo_t;

// How one frame is cut into video datagrams; computed by the UDP session.
struct StreamInfo {
  int packetsPerImage = 0;  // datagrams of one image (laser layout: both images)
  int lastPacketBytes = 0;  // payload bytes in an image's last datagram; 0 when it is full
  int packetSize = 0;       // payload bytes per datagram
  int packetsPerFrame = 0;  // datagrams of the whole frame
  // The laser layout (time-stamp mode 3): one image part of packetsPerImage
  // datagrams, then the 32800-byte laser block. Otherwise the stereo layout:
  // two images of packetsPerImage datagrams each.
  bool laserLayout = false;
};

using CaptureEventCallback = std::function<void(KelvoEvent_t, bool, VCMFrameBuffer*)>;
using MessageClassifier = std::function<int(unsigned char*&, size_t&)>;
using RetransCallback = std::function<void(int label, int firstPacket, int count)>;
using FrameRequestCallback = std::function<void()>;
using EnumPacketPatcher = std::function<void(char* packet, unsigned long adapterIp, char* adapterMac)>;
using EnumReplyHandler = std::function<bool(char* reply, int len, NetwrokInterfaceInfo_t adapter)>;
using UsbDeviceBinder = std::function<int(::SDnKelvoDeviceInfo*, int index)>;

}  // namespace Kelvo
