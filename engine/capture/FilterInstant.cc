/*
 * Feeds a pipeline with generated traffic: the constructor builds the slabs and marks the input
 * up, and each invocation then fills one slab to its grain and hands it on. Every packet is its
 * own heap copy of the shared frame. The statistics are added once per slab from a local packet
 * count, which suffices because all frames have the same length.
 */
#include "engine/capture/FilterInstant.h"

#include <sys/time.h>

#include <cstring>

#include <oneapi/tbb/scalable_allocator.h>

#include "engine/capture/InstantFrame.h"

namespace veltor::packetpipe {

CFilterInstant::CFilterInstant(const std::string& configPath, int instance, CPMSQueueArray* frontEnd)
    : CLiveCaptureHead(configPath, instance, frontEnd) {
  ReadSlabSettings(configPath, "Instant : ", 3, m_profile);
  CreateSlabs("instant", -1);
  m_firstCall = false;
  InputUp();
}

CPipeContext* CFilterInstant::Invoke(CPipeContext* given) {
  if (InputEnded()) return nullptr;
  CPipeContext& slab = SlabFor(given);
  uint64_t packets = 0;
  uint32_t seconds = 0, microseconds = 0;
  // A failed MakePacket ends the batch early; the packets built before it are still counted and
  // handed on.
  while (slab.DatagramCount() < static_cast<size_t>(m_profile.grain) && MakePacket(slab, seconds, microseconds))
    ++packets;
  // With no packet built there is nothing to count, yet the slab still moves on.
  if (packets == 0) return HandOn(slab);
  // Once per slab: the batch's figures at the time of its last packet.
  const uint64_t bytes = packets * kInstantFrameLength;
  m_stats->m_sec = seconds;
  m_stats->m_usec = microseconds;
  m_stats->m_packets += packets;
  m_stats->m_packetGauge += packets;
  // Wire and captured bytes are equal because nothing is cut off: 64 packets add 64 * 175 = 11200
  // to both.
  m_stats->m_bytesWire += bytes;
  m_stats->m_bytesCap += bytes;
  m_stats->m_wireRate.Add(seconds, microseconds, static_cast<double>(bytes));
  m_stats->m_packetRate.Add(seconds, microseconds, static_cast<double>(packets));
  m_stats->m_capRate.Add(seconds, microseconds, static_cast<double>(bytes));
  if (SaveDue(seconds)) m_stats->Save();
  return HandOn(slab);
}

bool CFilterInstant::MakePacket(CPipeContext& slab, uint32_t& seconds, uint32_t& microseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  // The datagram owns the copy and gives it back to the scalable allocator when released.
  auto* copy = static_cast<uint8_t*>(scalable_malloc(kInstantFrameLength));
  if (copy == nullptr) return false;
  memcpy(copy, InstantFrame().data(), kInstantFrameLength);
  seconds = static_cast<uint32_t>(now.tv_sec);
  microseconds = static_cast<uint32_t>(now.tv_usec);
  if (BuildDatagram(slab, kLinkEthernet, 0, 0, copy, kInstantFrameLength, kInstantFrameLength, seconds,
                    microseconds, true) == nullptr) {
    // Without a datagram nothing owns the copy, so it is freed here.
    scalable_free(copy);
    return false;
  }
  return true;
}

}  // namespace veltor::packetpipe
