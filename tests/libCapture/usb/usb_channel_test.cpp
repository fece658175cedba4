// UsbChannel over the fake USB bus: whole frames in 32 KiB transfers, push
// and pull delivery, recovery from a broken frame, the pool, the start and
// stop events, concurrent grabs and a device that goes away.
#include "libCapture/usb/usb_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/support/log_recorder.h"

namespace Kelvo {
namespace {

using kelvo_test::LogRecorder;
using kelvo_test::ScopedFakeUsb;
using kelvo_test::SimUsbDevice;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the callback saw, in order.
class EventLog {
 public:
  CaptureEventCallback Callback() {
    return [this](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      if (frame != nullptr) stamps_.push_back(frame->TimeStamp());
      changed_.notify_all();
    };
  }
  bool WaitFor(KelvoEvent_t event, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }
  std::vector<KelvoEvent_t> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<uint32_t> Stamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KelvoEvent_t> events_;
  std::vector<uint32_t> stamps_;
};

class UsbChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = usb_.bus().Add();
    ASSERT_EQ(device_.Open(0), 0);
    transport_.SetEndpoint(0x86);
  }
  void TearDown() override { UsbChannel::SetFramePoolSize(UsbChannel::kDefaultPoolSize); }

  std::unique_ptr<UsbChannel> MakeChannel(int imageBytes, int poolSize = UsbChannel::kDefaultPoolSize) {
    UsbChannel::SetFramePoolSize(poolSize);
    auto channel = std::make_unique<UsbChannel>(imageBytes);
    channel->SetTransport(&transport_);
    return channel;
  }

  // The camera streams frames of imageBytes with time stamps 1, 2, 3, ...
  void StreamFrames(int imageBytes) {
    auto next = std::make_shared<uint32_t>(1);
    camera_->SetInSource(0x86, [imageBytes, next] {
      return std::make_shared<const std::vector<uint8_t>>(kelvo_test::MakeUsbFrame(imageBytes, (*next)++));
    });
  }

  std::vector<int> InLengths(uint8_t endpoint) {
    std::vector<int> lengths;
    for (const auto& in : camera_->Ins()) {
      if (in.endpoint == endpoint) lengths.push_back(in.length);
    }
    return lengths;
  }

  ScopedFakeUsb usb_;
  std::shared_ptr<SimUsbDevice> camera_;
  UsbDevice device_{0x00F1, 0x04B4};
  UsbTransport transport_{&device_};
};

// --- one frame -----------------------------------------------------------------------

struct BlockCase {
  int imageBytes;
  std::vector<int> transfers;
};

class UsbChannelBlocks : public UsbChannelTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(UsbChannelBlocks, AFrameIsReadWholeIn32KiBTransfersAndTheRest) {
  const BlockCase& c = GetParam();
  auto channel = MakeChannel(c.imageBytes, 2);
  camera_->QueueIn(0x86, kelvo_test::MakeUsbFrame(c.imageBytes, 0xA1B2C3D4));

  VCMFrameBuffer* frame = channel->GrabFrame(1000);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(InLengths(0x86), c.transfers);
  const size_t total = 2 * static_cast<size_t>(c.imageBytes) + 32;
  EXPECT_EQ(frame->Length(), total);
  EXPECT_EQ(frame->TimeStamp(), 0xA1B2C3D4u);
  EXPECT_EQ(frame->GetState(), VCMFrameBuffer::kStateComplete);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), c.imageBytes, 0xA1B2C3D4));
  channel->ReturnFrame(frame);
}

std::vector<int> Repeat(int value, int count, std::vector<int> tail = {}) {
  std::vector<int> out(static_cast<size_t>(count), value);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, UsbChannelBlocks,
                         ::testing::Values(BlockCase{1000, {2032}},                     // below one block
                                           BlockCase{16368, {32768}},                   // exactly one block
                                           BlockCase{32752, {32768, 32768}},            // exactly two
                                           BlockCase{1280 * 960, Repeat(32768, 75, {32})}));

// --- a broken frame --------------------------------------------------------------------

struct BreakCase {
  const char* name;
  SimUsbDevice::InFault fault;
  uint32_t nextStamp;  // the frame read after the broken one
  size_t pipeResets;   // the failed read's, the reader's own, and a short drain's
};

class UsbChannelBroken : public UsbChannelTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(UsbChannelBroken, ResetsThePipeDrainsAndReadsTheNextFrameClean) {
  const BreakCase& c = GetParam();
  constexpr int kImage = 5 * 32768 / 2;  // 5 blocks and the 32-byte rest
  auto channel = MakeChannel(kImage, 2);
  StreamFrames(kImage);
  camera_->FailIn(0x86, 3, c.fault, 1000);  // the fourth transfer of frame 1
  LogRecorder log;

  EXPECT_EQ(channel->GrabFrame(1000), nullptr);
  EXPECT_EQ(camera_->ClearHalts(), std::vector<uint8_t>(c.pipeResets, 0x86));
  EXPECT_EQ(log.Count("Internal: UsbChannel GetDataWithBlocks Failed"), 1u);
  const std::vector<int> lengths = InLengths(0x86);
  ASSERT_EQ(lengths.size(), 5u) << "four block transfers, then one drain transfer of a whole frame";
  EXPECT_EQ(lengths.back(), 2 * kImage + 32);
  EXPECT_TRUE(channel->AllFramesHome());

  VCMFrameBuffer* frame = channel->GrabFrame(1000);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->TimeStamp(), c.nextStamp);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), kImage, c.nextStamp));
  channel->ReturnFrame(frame);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbChannelBroken,
    ::testing::Values(
        // The transfer fails with the frame's rest still on its way: the drain
        // takes that rest (a short read itself) and frame 2 follows intact.
        BreakCase{"FailedTransfer", SimUsbDevice::InFault::kError, 2, 3},
        // The device cut frame 1 short: the drain swallows frame 2, frame 3 is whole.
        BreakCase{"CutFrame", SimUsbDevice::InFault::kShort, 3, 2}),
    [](const ::testing::TestParamInfo<BreakCase>& p) { return std::string(p.param.name); });

// Frames of one full block and a 2-byte rest. Stray bytes cut the first block
// short; the rest's transfer (always made) then takes the first 2 bytes of
// frame 1, and the drain that should take the rest of frame 1 moves nothing.
// The next read must not start 2 bytes into frame 1.
std::string FaultName(SimUsbDevice::InFault fault) {
  switch (fault) {
    case SimUsbDevice::InFault::kError: return "Error";
    case SimUsbDevice::InFault::kShort: return "Short";
    case SimUsbDevice::InFault::kStall: return "Stall";
    case SimUsbDevice::InFault::kSilent: return "Silent";
  }
  return "Other";
}

class UsbChannelDrainMovesNothing : public UsbChannelTest,
                                    public ::testing::WithParamInterface<SimUsbDevice::InFault> {};

TEST_P(UsbChannelDrainMovesNothing, TheDrainIsMadeAgainAndNoFrameIsMadeOfTwo) {
  constexpr int kImage = 16369;  // 32770-byte frames
  constexpr int kTotal = 2 * kImage + 32;
  auto channel = MakeChannel(kImage, 2);
  camera_->SetInWaitLimitMs(0);  // a silent transfer times out at once
  camera_->QueueIn(0x86, std::vector<uint8_t>(47, 0x5C));
  StreamFrames(kImage);
  camera_->FailIn(0x86, 2, GetParam());  // the drain

  EXPECT_EQ(channel->GrabFrame(1000), nullptr);
  VCMFrameBuffer* frame = channel->GrabFrame(1000);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->TimeStamp(), 2u);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), kImage, 2));
  channel->ReturnFrame(frame);
  EXPECT_EQ(InLengths(0x86), (std::vector<int>{32768, 2, kTotal, kTotal, 32768, 2}))
      << "the failed drain, the drain made again, then frame 2";
  EXPECT_TRUE(channel->AllFramesHome());
}

INSTANTIATE_TEST_SUITE_P(Faults, UsbChannelDrainMovesNothing,
                         ::testing::Values(SimUsbDevice::InFault::kError, SimUsbDevice::InFault::kStall,
                                           SimUsbDevice::InFault::kSilent),
                         [](const ::testing::TestParamInfo<SimUsbDevice::InFault>& p) { return FaultName(p.param); });

// --- delivery --------------------------------------------------------------------------

TEST_F(UsbChannelTest, PushDeliversEveryFrameInOrderThroughASmallPool) {
  constexpr int kImage = 40000;
  auto channel = MakeChannel(kImage, 2);
  StreamFrames(kImage);
  std::mutex mutex;
  std::vector<uint32_t> stamps;
  std::atomic<int> bad{0};
  std::condition_variable enough;
  channel->SetEventCallback([&](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
    if (event != EVENT_FRAME) return;
    if (!kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), kImage, frame->TimeStamp())) ++bad;
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(frame->TimeStamp());
    enough.notify_all();
  });
  ASSERT_TRUE(channel->Start());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(enough.wait_for(lock, std::chrono::seconds(10), [&] { return stamps.size() >= 10; }));
  }
  channel->Stop();
  EXPECT_EQ(bad.load(), 0);
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], i + 1);
  EXPECT_TRUE(channel->AllFramesHome());
  EXPECT_EQ(channel->GetReadyFrame(0), nullptr) << "nothing reaches the ready list in push mode";
}

TEST_F(UsbChannelTest, PullHandsOutFramesAndTakesThemBackCleared) {
  constexpr int kImage = 20000;
  auto channel = MakeChannel(kImage, 4);
  StreamFrames(kImage);
  ASSERT_TRUE(channel->Start());
  VCMFrameBuffer* first = channel->GetReadyFrame(5000);
  VCMFrameBuffer* second = channel->GetReadyFrame(5000);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->TimeStamp(), 1u);
  EXPECT_EQ(second->TimeStamp(), 2u);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(first->Data(), first->Length(), kImage, 1));

  // The reader is stopped first: a running reader waiting for a free frame
  // would take the returned one at once and fill it while it is looked at.
  channel->Stop();
  channel->ReturnFrame(first);
  EXPECT_EQ(first->Length(), 0u);
  EXPECT_EQ(first->GetState(), VCMFrameBuffer::kStateEmpty);
  const std::vector<uint8_t> zeros(first->Capacity(), 0);
  EXPECT_EQ(0, std::memcmp(first->Data(), zeros.data(), zeros.size()));
  channel->ReturnFrame(second);
  channel->FlushReadyFrames();
  EXPECT_TRUE(channel->AllFramesHome());
}

// Every frame is with the host: the reader must wait for one to come back,
// not try again and again (each try logs a line).
TEST_F(UsbChannelTest, AnEmptyPoolDoesNotSpin) {
  constexpr int kImage = 1000;
  auto channel = MakeChannel(kImage, 3);
  StreamFrames(kImage);
  LogRecorder log;
  ASSERT_TRUE(channel->Start());
  const auto start = Clock::now();
  while (log.Count("GetEmptyFrame Failed") == 0 && MsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(log.Count("GetEmptyFrame Failed"), 1u);
  const size_t before = log.Count("GetEmptyFrame Failed");
  const auto window = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t during = log.Count("GetEmptyFrame Failed") - before;
  const int64_t elapsed = MsSince(window);
  EXPECT_LE(static_cast<int64_t>(during), elapsed / (UsbChannel::kPoolWaitMs / 2) + 2)
      << "one attempt per wait for a returned frame";
  EXPECT_EQ(InLengths(0x86).size(), 3u) << "no transfer without a free frame";

  // A frame coming back lets the reader go on at once.
  VCMFrameBuffer* frame = channel->GetReadyFrame(0);
  ASSERT_NE(frame, nullptr);
  channel->ReturnFrame(frame);
  EXPECT_TRUE(camera_->WaitForIns(0x86, 4, 5000));
  channel->Stop();
}

TEST_F(UsbChannelTest, GetReadyFrameTimesOutWhenFramesGoToTheCallback) {
  constexpr int kImage = 1000;
  auto channel = MakeChannel(kImage, 2);
  StreamFrames(kImage);
  EventLog events;
  channel->SetEventCallback(events.Callback());
  ASSERT_TRUE(channel->Start());
  ASSERT_TRUE(events.WaitFor(EVENT_FRAME, 3, 5000));
  EXPECT_EQ(channel->GetReadyFrame(100), nullptr);
  channel->Stop();
}

// A channel that was never started counts as stopped.
TEST_F(UsbChannelTest, GetReadyFrameOnAStoppedChannelReturnsAtOnce) {
  auto channel = MakeChannel(1000, 2);
  auto start = Clock::now();
  EXPECT_EQ(channel->GetReadyFrame(60000), nullptr);
  EXPECT_LT(MsSince(start), 30000) << "a never-started channel made the caller wait";

  camera_->SetInWaitLimitMs(50);  // an idle device: reads time out quickly
  ASSERT_TRUE(channel->Start());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(channel->GetReadyFrame(60000), nullptr);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  channel->Stop();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_LT(MsSince(start), 30000) << "a stop left a waiter waiting";
  EXPECT_EQ(channel->GetReadyFrame(60000), nullptr);
}

// --- start and stop ----------------------------------------------------------------------

TEST_F(UsbChannelTest, StartedFirstStoppedLastAndTheStartDelay) {
  constexpr int kImage = 1000;
  auto channel = MakeChannel(kImage, 2);
  StreamFrames(kImage);
  EventLog events;
  channel->SetEventCallback(events.Callback());
  const auto start = Clock::now();
  ASSERT_TRUE(channel->Start());
  ASSERT_TRUE(camera_->WaitForIns(0x86, 1, 5000));
  EXPECT_GE(MsSince(start), UsbChannel::kStartDelayMs - 10) << "the device gets its time before the first read";
  ASSERT_TRUE(events.WaitFor(EVENT_FRAME, 3, 5000));
  channel->Stop();
  const std::vector<KelvoEvent_t> seen = events.Events();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), EVENT_STARTED);
  EXPECT_EQ(seen.back(), EVENT_STOPPED);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), EVENT_STARTED), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), EVENT_STOPPED), 1);

  // It can start again.
  ASSERT_TRUE(channel->Start());
  ASSERT_TRUE(events.WaitFor(EVENT_STARTED, 2, 5000));
  channel->Stop();
  EXPECT_EQ(events.Events().back(), EVENT_STOPPED);
}

// The thread that starts the stream often holds a lock of its own (a device
// object's command mutex); a callback that issues a command from the started
// event takes that lock. Raised while Start still waits, it deadlocks.
TEST_F(UsbChannelTest, TheStartedCallbackMayTakeALockTheStarterHolds) {
  auto channel = MakeChannel(1000, 2);
  camera_->SetInWaitLimitMs(50);
  std::mutex commandMutex;
  std::atomic<int> got{-1};
  std::atomic<bool> done{false};
  channel->SetEventCallback([&](KelvoEvent_t event, bool, VCMFrameBuffer*) {
    if (event != EVENT_STARTED) return;
    // Waits up to 5 s for the lock (try_lock in steps: a timed lock would not
    // be seen by ThreadSanitizer).
    bool locked = false;
    for (int i = 0; i < 1000 && !(locked = commandMutex.try_lock()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    got = locked ? 1 : 0;
    if (locked) {
      const uint8_t command[4] = {1, 0, 0, 0};
      device_.BulkWrite(0x01, command, sizeof(command));  // a command from the event
      commandMutex.unlock();
    }
    done = true;
  });
  {
    std::lock_guard<std::mutex> lock(commandMutex);
    ASSERT_TRUE(channel->Start());
  }
  const auto start = Clock::now();
  while (!done.load() && MsSince(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(camera_->Outs().size(), 1u);
  channel->Stop();
}

// A stop during a frame's read: the frame still comes, but before
// EVENT_STOPPED, never after it.
TEST_F(UsbChannelTest, NoFrameAfterTheStoppedEvent) {
  constexpr int kImage = 2 * 32768;  // four blocks and the rest
  auto channel = MakeChannel(kImage, 2);
  const std::vector<uint8_t> frame = kelvo_test::MakeUsbFrame(kImage, 7);
  // The first two blocks now, without a short packet; the rest later.
  camera_->QueueIn(0x86, std::vector<uint8_t>(frame.begin(), frame.begin() + 2 * 32768), false);
  EventLog events;
  channel->SetEventCallback(events.Callback());
  ASSERT_TRUE(channel->Start());
  ASSERT_TRUE(camera_->WaitForIns(0x86, 3, 5000));  // the reader waits in the third block

  std::thread stopper([&] { channel->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  camera_->QueueIn(0x86, std::vector<uint8_t>(frame.begin() + 2 * 32768, frame.end()));
  stopper.join();

  const std::vector<KelvoEvent_t> seen = events.Events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), EVENT_STOPPED);
  EXPECT_EQ(events.Stamps(), std::vector<uint32_t>({7}));
}

// --- concurrent grabs ---------------------------------------------------------------------

// The reading thread and a host's GrabFrame read the same endpoint; without
// a frame held by one reader at a time, blocks of one frame end up in two.
TEST_F(UsbChannelTest, GrabFrameBesideTheReaderNeverSplitsAFrame) {
  constexpr int kImage = 8 * 32768 / 2;  // eight blocks and the rest
  auto channel = MakeChannel(kImage, 8);
  auto next = std::make_shared<uint32_t>(1);
  camera_->SetInSource(0x86, [next] {
    const uint32_t stamp = (*next)++;
    return std::make_shared<const std::vector<uint8_t>>(
        kelvo_test::MakeUniformUsbFrame(kImage, stamp, static_cast<uint8_t>(stamp)));
  });
  auto whole = [&](VCMFrameBuffer* f) {
    const uint8_t value = static_cast<uint8_t>(f->TimeStamp());
    const uint8_t* data = f->Data();
    for (size_t i = 0; i < 2 * static_cast<size_t>(kImage); ++i) {
      if (data[i] != value) return false;
    }
    return true;
  };
  std::atomic<int> split{0};
  std::atomic<int> frames{0};
  ASSERT_TRUE(channel->Start());
  std::atomic<bool> grabbing{true};
  std::thread consumer([&] {
    while (grabbing.load()) {
      VCMFrameBuffer* f = channel->GetReadyFrame(200);
      if (f == nullptr) continue;
      if (!whole(f)) ++split;
      ++frames;
      channel->ReturnFrame(f);
    }
  });
  // Several grabbing threads, so that the device's transfer lock changes
  // hands between frames' transfers as often as it can.
  std::atomic<int> grabbed{0};
  std::vector<std::thread> grabbers;
  for (int t = 0; t < 3; ++t) {
    grabbers.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        VCMFrameBuffer* f = channel->GrabFrame(1000);
        if (f == nullptr) continue;
        ++grabbed;
        if (!whole(f)) ++split;
        channel->ReturnFrame(f);
      }
    });
  }
  for (std::thread& grabber : grabbers) grabber.join();
  // The reader starts after its start delay and may not have won the
  // endpoint from the grabbers yet: give it its frames before stopping.
  for (int i = 0; i < 500 && frames.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  grabbing = false;
  consumer.join();
  channel->Stop();
  EXPECT_GT(grabbed.load(), 0);
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(split.load(), 0);
}

// --- the device goes away ------------------------------------------------------------------

TEST_F(UsbChannelTest, AnUnpluggedDeviceEndsTheReaderAndTellsTheHost) {
  constexpr int kImage = 4000;
  auto channel = MakeChannel(kImage, 4);
  StreamFrames(kImage);
  EventLog events;
  channel->SetEventCallback(events.Callback());
  LogRecorder log;
  ASSERT_TRUE(channel->Start());
  ASSERT_TRUE(events.WaitFor(EVENT_FRAME, 2, 5000));
  camera_->Unplug();
  ASSERT_TRUE(events.WaitFor(EVENT_DEVICE_LOST, 1, 5000));
  const auto start = Clock::now();
  while (channel->IsRunning() && MsSince(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(channel->IsRunning()) << "the reader ended by itself";
  EXPECT_LE(log.Count("GetDataWithBlocks Failed"), 2u) << "no retry loop on a vanished device";
  channel->Stop();
  const std::vector<KelvoEvent_t> seen = events.Events();
  EXPECT_EQ(seen.back(), EVENT_STOPPED);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), EVENT_DEVICE_LOST), 1);
  EXPECT_EQ(channel->GrabFrame(100), nullptr);
}

// --- the pool -------------------------------------------------------------------------------

// A frame handed back to a channel it does not belong to (one made for a
// smaller image) would be read into with this channel's frame size.
TEST_F(UsbChannelTest, AFrameOfAnotherPoolIsNotTaken) {
  auto small = MakeChannel(1000, 2);
  auto large = MakeChannel(20000, 2);
  camera_->QueueIn(0x86, kelvo_test::MakeUsbFrame(1000, 1));
  VCMFrameBuffer* frame = small->GrabFrame(1000);
  ASSERT_NE(frame, nullptr);
  LogRecorder log;
  large->ReturnFrame(frame);
  EXPECT_EQ(log.Count("ReturnFrame of a frame of another pool"), 1u);
  EXPECT_FALSE(small->AllFramesHome());
  // The large channel still reads only into its own frames.
  for (int i = 0; i < 3; ++i) camera_->QueueIn(0x86, kelvo_test::MakeUsbFrame(20000, 10 + i));
  for (int i = 0; i < 2; ++i) EXPECT_NE(large->GrabFrame(1000), nullptr);
  EXPECT_EQ(large->GrabFrame(1000), nullptr) << "its pool of two is out";
  small->ReturnFrame(frame);
  EXPECT_TRUE(small->AllFramesHome());
}

}  // namespace
}  // namespace Kelvo
