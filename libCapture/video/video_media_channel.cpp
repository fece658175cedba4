/*
 * Forwards every channel callback straight to the reader, which must be non-null and outlive those
 * calls.
 */
#include "libCapture/video/video_media_channel.h"

#include "libCapture/video/video_packet_reader.h"

namespace Kelvo {

int VideoMediaChannel::OnPacket(Buffer& packet) { return reader_->OnPacket(packet); }
// Must run before the idle pass calls the next two methods, whose stale-drop check reads this
// count.
void VideoMediaChannel::OnQueueEmpty(uint64_t normalsQueued) { reader_->OnQueueEmpty(normalsQueued); }
int VideoMediaChannel::CheckRetransmission() { return reader_->CheckRetransmission(); }
int VideoMediaChannel::NotifyStreamIdle() { return reader_->NotifyStreamIdle(); }
void VideoMediaChannel::OnNormalsDropped(uint32_t count) { reader_->OnNormalsDropped(count); }

}  // namespace Kelvo
