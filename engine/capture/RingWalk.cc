/*
 * Lays the slot tables over a mapped ring for the drains to step through, and gives back
 * zero-length V2 frames.
 */
#include "engine/capture/RingWalk.h"

namespace veltor::packetpipe {

void CRxRingV2::Assign(uint8_t* base, uint32_t frameSize, uint32_t frameCount) {
  m_frames.resize(frameCount);
  m_frameSize = frameSize;
  // Widened before multiplying: 65536 * 65536 in 32 bits would wrap to 0.
  for (uint32_t i = 0; i < frameCount; ++i) m_frames[i] = base + static_cast<size_t>(i) * frameSize;
  m_consume = 0;
}

bool CRxRingV2::ReleaseEmptyFrame() {
  // After Assign(nullptr, 0, 0) the table is empty and m_consume indexes nothing.
  if (m_frames.empty()) return false;
  auto* hdr = reinterpret_cast<tpacket2_hdr*>(m_frames[m_consume]);
  // A frame a slab holds is not the kernel's to have back, whatever its length.
  if (!(LoadStatus(&hdr->tp_status) & TP_STATUS_USER) || hdr->tp_len != 0 || hdr->tp_nsec == kHeldFrameMark)
    return false;
  StoreStatus(&hdr->tp_status, TP_STATUS_KERNEL);
  return true;
}

void CAfpRingV3::Assign(uint8_t* base, uint32_t blockSize, uint32_t blockCount) {
  m_blocks.resize(blockCount);
  m_blockSize = blockSize;
  for (uint32_t i = 0; i < blockCount; ++i) m_blocks[i] = base + static_cast<size_t>(i) * blockSize;
  // The kernel starts filling a new ring at block 0.
  m_current = 0;
}

}  // namespace veltor::packetpipe
