// FrameList: frames ordered by frame number in wrap-aware order, oldest
// first. The list never owns its frames: the jitter buffer owns every frame
// and a frame is in at most one list (or the free list) at a time.
// Locking: the caller's (jitter buffer's) lock guards every operation;
// PopFront and RecycleFramesUntilKeyFrame also take the list's own lock,
// which is only ever taken inside the jitter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "libCapture/video/frame_buffer.h"

namespace Kelvo {

// The pool's free frames, taken from and returned to the back. A vector:
// returning a frame reuses reserved storage instead of allocating a node.
using FreeFrameList = std::vector<VCMFrameBuffer*>;

class FrameList {
 public:
  using Entry = std::pair<uint32_t, VCMFrameBuffer*>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  FrameList();

  // Inserts the frame under its frame number. Returns false, leaving the
  // list unchanged, when the list already holds a frame of that number: the
  // caller still holds the frame and must put it back into its pool.
  [[nodiscard]] bool InsertFrame(VCMFrameBuffer* frame) {
    // Frames usually arrive in order: appending is the common case.
    if (entries_.empty() || FrameNumberLess()(entries_.back().first, frame->FrameNumber())) {
      entries_.emplace_back(frame->FrameNumber(), frame);
      return true;
    }
    return InsertFrameInOrder(frame);
  }
  // Removes and returns the frame numbered frameNumber, or null.
  VCMFrameBuffer* PopFrame(uint32_t frameNumber) {
    // The frame being filled is usually the newest one.
    if (!entries_.empty() && entries_.back().first == frameNumber) {
      VCMFrameBuffer* frame = entries_.back().second;
      entries_.pop_back();
      return frame;
    }
    return PopFrameAnywhere(frameNumber);
  }
  // Removes and returns the oldest frame, or null when empty.
  VCMFrameBuffer* PopFront();
  VCMFrameBuffer* Front() const { return entries_.front().second; }
  VCMFrameBuffer* Back() const { return entries_.back().second; }
  uint32_t BackNumber() const { return entries_.back().first; }
  // Recycles from the front up to and including the oldest frame whose first
  // packet was a normal packet, provided another frame follows it; *keyFrameIt
  // is then that following frame, else end(). Returns the frames recycled.
  int RecycleFramesUntilKeyFrame(iterator* keyFrameIt, FreeFrameList* freeFrames);
  // Recycles every frame, oldest first.
  void Reset(FreeFrameList* freeFrames);
  // Moves every frame, oldest first, into target as decodable, with the bytes
  // of its missing packets zeroed (VCMFrameBuffer::ZeroUnfilled). A frame
  // whose number target already holds is recycled into freeFrames instead.
  void PromoteAllFrames(FrameList* target, FreeFrameList* freeFrames);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator find(uint32_t frameNumber);
  iterator erase(iterator it) { return entries_.erase(it); }

 private:
  bool InsertFrameInOrder(VCMFrameBuffer* frame);
  VCMFrameBuffer* PopFrameAnywhere(uint32_t frameNumber);

  // Sorted oldest first. A handful of frames at most, kept in reserved
  // storage so that the per-packet pop and re-insert never allocate.
  std::vector<Entry> entries_;
  std::mutex mutex_;
};

// Empties the frame (VCMFrameBuffer::Recycle: its block keeps its bytes) and
// appends it to the back of freeFrames. A frame recycled this way is zeroed
// where its next packets leave gaps when it is handed out (ZeroUnfilled).
void RecycleFrameInto(VCMFrameBuffer* frame, FreeFrameList* freeFrames);

}  // namespace Kelvo
