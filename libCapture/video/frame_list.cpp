#include "libCapture/video/frame_list.h"

#include "utility/log.h"

namespace Kelvo {

void RecycleFrameInto(VCMFrameBuffer* frame, FreeFrameList* freeFrames) {
  frame->Recycle();
  freeFrames->push_back(frame);
}

FrameList::FrameList() { entries_.reserve(64); }

bool FrameList::InsertFrameInOrder(VCMFrameBuffer* frame) {
  const uint32_t number = frame->FrameNumber();
  FrameNumberLess less;
  // Search from the back: a late frame is usually among the newest.
  size_t pos = entries_.size();
  while (pos > 0 && less(number, entries_[pos - 1].first)) --pos;
  if (pos > 0 && entries_[pos - 1].first == number) return false;
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), Entry(number, frame));
  return true;
}

FrameList::iterator FrameList::find(uint32_t frameNumber) {
  for (size_t i = entries_.size(); i > 0; --i)
    if (entries_[i - 1].first == frameNumber) return entries_.begin() + static_cast<std::ptrdiff_t>(i - 1);
  return entries_.end();
}

VCMFrameBuffer* FrameList::PopFrameAnywhere(uint32_t frameNumber) {
  auto it = find(frameNumber);
  if (it == entries_.end()) return nullptr;
  VCMFrameBuffer* frame = it->second;
  entries_.erase(it);
  return frame;
}

VCMFrameBuffer* FrameList::PopFront() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return nullptr;
  VCMFrameBuffer* frame = entries_.front().second;
  entries_.erase(entries_.begin());
  return frame;
}

int FrameList::RecycleFramesUntilKeyFrame(iterator* keyFrameIt, FreeFrameList* freeFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  auto it = entries_.begin();
  while (it != entries_.end()) {
    VCMFrameBuffer* frame = it->second;
    KELVO_LOG(LOG_INFO, "Internal::FrameList::RecycleFramesUntilKeyFrame::List_"
                            << static_cast<uint64_t>(entries_.size()) << ", Frame " << frame->FrameNumber()
                            << "( Packets " << frame->PacketCount() << ", First " << (frame->HasFirstPacket() ? 1 : 0)
                            << ", End " << (frame->HasLastPacket() ? 1 : 0) << ", State " << frame->GetState() << ")");
    const uint32_t type = frame->FrameType();
    RecycleFrameInto(frame, freeFrames);
    it = entries_.erase(it);
    ++count;
    if (it != entries_.end() && type == kFrameTypeNormal) {
      *keyFrameIt = it;
      return count;
    }
  }
  *keyFrameIt = entries_.end();
  return count;
}

void FrameList::Reset(FreeFrameList* freeFrames) {
  for (const Entry& entry : entries_) {
    KELVO_LOG(LOG_WARN, "Internal::FrameList::Frame " << entry.first
                                                      << " Will Be Erase, PacketsNum = " << entry.second->PacketCount());
    RecycleFrameInto(entry.second, freeFrames);
  }
  entries_.clear();
}

void FrameList::PromoteAllFrames(FrameList* target, FreeFrameList* freeFrames) {
  if (entries_.empty()) return;
  for (const Entry& entry : entries_) {
    VCMFrameBuffer* frame = entry.second;
    KELVO_LOG(LOG_INFO, "Internal::FrameList::Frame " << entry.first << " Not Complete But Upload, PacketsNum = "
                                                      << frame->PacketCount());
    if (frame->GetState() != VCMFrameBuffer::kStateComplete) frame->SetState(VCMFrameBuffer::kStateDecodable);
    // The block is not cleared when a frame is recycled: without this the
    // consumer would see an earlier frame's bytes in the missing slots.
    frame->ZeroUnfilled();
    if (!target->InsertFrame(frame)) {
      // Without this the frame would drop out of every list and the pool
      // would lose it for good (a late packet of a frame already released
      // starts a second frame of the same number).
      KELVO_LOG(LOG_WARN, "Internal::FrameList::Frame " << entry.first << " Already Listed, Recycled");
      RecycleFrameInto(frame, freeFrames);
    }
  }
  entries_.clear();
}

}  // namespace Kelvo
