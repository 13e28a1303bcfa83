#pragma once
// What the live capture heads (libpcap, PF_PACKET ring, AF_PACKET) and the instant input share: the serial
// first stage of a packet pipe with its instance number, settings, input-filter statistics file, plug-in
// manager and ring of slabs, the statistics-save cadence and the packet-drop monitor.
//
// Run by one worker at a time (the worker group's mutex of a serial stage). A derived head releases the slabs
// (ReleaseSlabs) before whatever their datagrams point into, since releasing a datagram may write into it.

#include <linux/if_packet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "common/VeltLogger.h"
#include "engine/capture/CaptureCounting.h"
#include "engine/capture/CaptureProfile.h"
#include "engine/capture/PacketSocket.h"
#include "engine/capture/RingWalk.h"
#include "engine/pipeline/GenericStages.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/RunStatsFiles.h"

class CShmTrail;
class CXPlugInManager;
class CPMSQueueArray;

namespace veltor::packetpipe {

class CLiveCaptureHead : public CPacketFilter {
 public:
  ~CLiveCaptureHead() override;

  int Instance() const { return m_instance; }
  const CaptureProfile& Profile() const { return m_profile; }
  const CInputFilterStats& Stats() const { return *m_stats; }
  // The slab ring, null before the first invocation.
  CSlabRing* Slabs() const { return m_slabs.get(); }
  // An invocation that threw ends the input: the slab it had taken (or, when it had none, a free one) is
  // marked as the end of input and handed on, so that the stages behind, which wait for every slab taken
  // before theirs, and the back ends end in order. Null when no slab exists yet.
  void* recover_input(const char* what) override;
  // The frames the head read but could not hand on (no slab room for them, malformed in the ring, no memory
  // for a copy), since it was built; read once the pipeline has ended.
  uint64_t LostFrames() const { return m_lostFrames; }
  // Whether an invocation failed, and the first failure's text.
  bool Failed() const { return !m_failure.empty(); }
  const std::string& FailureText() const { return m_failure; }
  // Whether the capture has come up (its slabs, their statistics files among them, are made, and it takes
  // frames), or its input ended by a failure first. Any thread may ask while the head lives.
  enum class CaptureState { kStarting, kUp, kFailed };
  CaptureState State() const { return m_state.load(std::memory_order_acquire); }

 protected:
  // The statistics object is made here (for "ifilter.stats.<instance>" under "//App/RunStateDirectory",
  // read without a default: a missing key throws).
  CLiveCaptureHead(const std::string& configPath, int instance, CPMSQueueArray* frontEnd);

  // On the first invocation: the plug-in manager for profile row `profileIndex` (kept for the head's life,
  // since the slabs' plug-in contexts come from it), InflightTokens slabs named after `prefix`, then one
  // DecHold on the front-end queue array.
  void CreateSlabs(const std::string& prefix, int profileIndex);
  // The given slab, or the next free one taken and begun (spinning while all are in flight).
  CPipeContext& SlabFor(CPipeContext* given);
  // The start of every invocation of a head that builds its slabs at its first call: CreateSlabs then (with
  // `prefix` and the head's own row) and OpenInput, and the slab to fill.
  CPipeContext& BeginInvocation(CPipeContext* given, const std::string& prefix);
  // At the first invocation, once the slabs are made: the head's socket starts taking frames (its adapter's
  // start gate opens), so that nothing fills the kernel's ring before the pipeline drains it, however long the
  // engine's set-up took. False, logged, when it cannot; the input then ends as failed.
  virtual bool OpenInput() { return true; }
  // The capture has come up (what State() says).
  void InputUp() { m_state.store(CaptureState::kUp, std::memory_order_release); }

  // The interface the head captures on (its profile's adapter), from `socket`, bound to `ifindex`: a socket
  // error or a failed read is judged against it (CheckLink).
  void WatchLink(int socket, int ifindex);
  // The capture socket reported an error (`socketError`: the kernel's word that its interface went down or
  // away) or the read failed, `reason` the system's text: unless the interface is up as the one the socket is
  // bound to, the link is lost. ERROR at once with the interface and the reason, and the faults file
  // (RunStatsFiles.h) says it for the agent; a head that can never take another interface (CanRebind) ends the
  // engine, which cannot capture again, by the orderly stop, and throws (its input ends as failed). True when
  // the link is lost; a socket error with the interface up again is said at WARN.
  bool CheckLink(const std::string& reason, bool socketError);
  // While the link is lost, at each invocation: waits up to a second for an interface of the name to be up
  // (a slab still goes on, empty, as on a quiet link), binds the socket to it when it is a new one (Rebind),
  // and says that the capture resumed with what the new interface received before it. True once it is back;
  // throws when the socket cannot take it.
  bool AwaitLink();
  bool LinkIsLost() const { return m_link.lost; }
  // The socket bound to a new interface of the name; false with the reason when it cannot be.
  virtual bool Rebind(int /*ifindex*/, std::string& error) {
    error = "this input has no socket";
    return false;
  }
  // False for a head whose socket the kernel never binds to another interface (a fanout member).
  virtual bool CanRebind() const { return true; }
  // The drop monitor's reading of the kernel's drops: the first comes with the first frame read, and what it
  // counts the run lost at its start, which is said (WARN, and the faults file; INFO when none).
  void NoteStartDrops(uint64_t drops);
  // The faults file of the input as the link and the start drops leave it.
  void SayFaults();
  // A ring frame's datagram keeps the frame (or block) from the kernel until it is released; a frame that
  // found no datagram goes back at once. The frame then goes to the packet trail.
  void HoldRingFrame(CXDatagram* datagram, const RingFrame& frame);
  void AppendToTrail(const CXDatagram& datagram);
  void ReleaseSlabs();
  // The slab an invocation hands on. After the live stop was asked for, the first slab that brought no
  // frame from a reading begun at least `m_stopGraceMs` after the head saw the request (what the kernel held
  // before the stop is still read), or any slab a second after that, is marked as the end of input;
  // InputEnded() is then true and the head hands on nothing more.
  CPipeContext* HandOn(CPipeContext& slab);
  bool InputEnded() const { return m_inputEnded; }

  // A datagram over the frame in the slab's next block, pushed; null when the slab has no block left.
  CXDatagram* BuildDatagram(CPipeContext& slab, int linkType, int adapterIndex, uint32_t flags,
                            const uint8_t* data, uint32_t captureLength, uint32_t wireLength, uint32_t seconds,
                            uint32_t microseconds, bool ownsData);

  // The datagram of a ring frame (its data stay in the ring), then the drop monitor and the statistics save
  // when they are due.
  CXDatagram* RingDatagram(CPipeContext& slab, const PreparedFrame& f);
  // The head's reading of the kernel's drop counts, run from RingDatagram.
  virtual void DropMonitor(CXDatagram& /*datagram*/) {}
  // At the end of input: the kernel's last drop reading noted, and the run's drops in all. The drop monitor
  // runs only every few seconds of packet time, so a short burst's drops would otherwise go unseen.
  virtual uint64_t KernelDropsAtEnd() { return 0; }
  // PACKET_STATISTICS (counts since the last read) into `counts`; false, logged after `tag`, on failure.
  template <typename Counts>
  bool ReadKernelCounts(int socket, Counts& counts, const std::string& tag);
  void NoteLostFrames(uint64_t frames) { m_lostFrames += frames; }
  // The drops of one reading into the statistics object.
  void NoteDrops(uint64_t drops) {
    m_stats->m_droppedPcap = drops;
    m_stats->m_droppedPcapTotal += drops;
  }
  // "firstts" (set at the first frame), "lastts" and "elapsed" of a statistics page.
  static void StampTimes(uint64_t* page, int first, int last, int elapsed, uint32_t seconds) {
    if (page[first] == 0) page[first] = seconds;
    page[last] = seconds;
    page[elapsed] = seconds - page[first];
  }

  bool SaveDue(uint32_t seconds) const { return m_stats->SaveDue(seconds); }
  // Meters 9 (drops) and 10 (`meteredPackets`) of the input-filter counter group for both keys through a
  // temporary stats engine bound to `datagram`, and meter 11, the percentage of drops in `ratioPackets`, as
  // the bounds allow, with a "PKTDROP" record travelling with the datagram when it passes 1 %.
  void MeterDrops(CXDatagram& datagram, uint64_t drops, uint64_t meteredPackets, uint64_t ratioPackets,
                  DropBounds bounds);

  std::string m_configPath;
  int m_instance;
  std::string m_inputKey;  // "inputfilter-<n>"
  CaptureProfile m_profile;
  std::unique_ptr<CInputFilterStats> m_stats;
  std::unique_ptr<CShmTrail> m_trail;
  std::unique_ptr<CXPlugInManager> m_manager;
  std::unique_ptr<CSlabRing> m_slabs;
  CPMSQueueArray* m_frontEnd;
  bool m_firstCall = true;
  std::atomic<CaptureState> m_state{CaptureState::kStarting};
  uint64_t m_lostFrames = 0;
  bool m_inputEnded = false;
  CPipeContext* m_inHand = nullptr;  // the slab the running invocation fills, until it is handed on
  std::string m_failure;
  // The capture interface, as WatchLink set it and the link's loss and return change it.
  struct Link {
    int socket = -1;
    int ifindex = 0;
    bool lost = false;
    bool gone = false;   // the bound interface went away: the socket must be bound to its successor
    int64_t setUpNs = 0;    // CLOCK_MONOTONIC when the socket was set up (bound, its gate shut)
    int64_t lostAtNs = 0;
    std::string since;   // the wall-clock time of the loss, as the faults file says it
    std::string reason;
  } m_link;
  int64_t m_takingSinceNs = 0;  // CLOCK_MONOTONIC when the socket began taking frames (OpenInput)
  int m_startReadings = 0;      // drop readings noted so far
  uint64_t m_startDrops = 0;
  std::string m_faultsPath;    // "ifilter.faults.<instance>"
  int64_t m_stopSeenNs = 0;   // CLOCK_MONOTONIC when this head first saw the stop request
  int64_t m_fillStartNs = 0;  // CLOCK_MONOTONIC when the slab being filled was begun, once a stop is asked
  // How long the kernel may keep captured frames from the head (a TPACKET_V3 block until it is retired,
  // libpcap until its read time-out); 0 where frames are readable at once.
  int m_stopGraceMs = 0;
  static constexpr int kTimerSlackMs = 250;  // added to a kernel hold time: its timers are not exact
};

template <typename Counts>
bool CLiveCaptureHead::ReadKernelCounts(int socket, Counts& counts, const std::string& tag) {
  socklen_t length = sizeof(counts);
  if (getsockopt(socket, SOL_PACKET, PACKET_STATISTICS, &counts, &length) == 0) return true;
  VELTLOG(ERROR) << tag << "Error in getsockopt PACKET_STATISTICS  " << " reason=" << ErrnoText();
  return false;
}

}  // namespace veltor::packetpipe
