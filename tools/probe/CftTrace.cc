#include "tools/probe/CftTrace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/VeltLogger.h"
#include "engine/capture/IpReassemblyStage.h"
#include "engine/capture/OfflineImport.h"
#include "engine/engines/SlabStatsEngines.h"
#include "engine/generators/GeneratorStages.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/messaging/PMSQueueArray.h"
#include "engine/pipeline/ChannelStages.h"
#include "engine/pipeline/MsgSponge.h"
#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/WorkerGroup.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/TCPInlineStage.h"
#include "engine/reassembly/TCPReassStage.h"

namespace veltor::packetpipe {

const FilterStatField CFilterMsgTraceFileOutput::kFields[] = {
    {"packets", 8}, {"bytescap", 8}, {"byteswire", 8}, {"messages", 8}, {"messagebytes", 8}, {nullptr, 0}};

CFilterMsgTraceFileOutput::CFilterMsgTraceFileOutput(const std::string& path, const std::string& shownAs)
    : CPacketFilter(serial_in_order), m_shown(shownAs.empty() ? path : shownAs) {
  const int fd = MiscUtils::OpenOutputFile(path, true, 0666, m_error);
  if (fd >= 0) m_out = fdopen(fd, "wb");
  if (fd >= 0 && m_out == nullptr) {
    m_error = strerror(errno);
    close(fd);
  }
}

bool CFilterMsgTraceFileOutput::Finish() {
  if (m_out == nullptr) return false;
  if (fclose(m_out) != 0 && !m_writeFailed) {
    m_writeFailed = true;
    m_error = strerror(errno);
  }
  m_out = nullptr;
  return !m_writeFailed;
}

CFilterMsgTraceFileOutput::~CFilterMsgTraceFileOutput() {
  if (m_out != nullptr) Finish();
}

CPipeContext* CFilterMsgTraceFileOutput::Process(CPipeContext& slab) {
  // The pipeline's output: the stages before it (the sponge at the end of input) wait for the slabs that
  // have not passed it yet.
  struct RingExit {
    CPipeContext& slab;
    ~RingExit() {
      if (CSlabRing* ring = slab.Ring()) ring->PassedOutput(slab);
    }
  } exit{slab};
  uint64_t* page = slab.GetFilterStats(kPage, kFields);
  for (size_t i = 0; i < slab.DatagramCount(); ++i) {
    CXDatagram* d = slab.DatagramAt(i);
    auto& records = d->Records();
    page[kPackets] += 1;
    page[kBytesCap] += d->m_captureLength;
    page[kBytesWire] += d->m_wireLength;
    page[kMessages] += records.size();
    for (void* item : records) {
      auto* rec = static_cast<PMS_BASE*>(item);
      if (m_out != nullptr && !m_writeFailed && fwrite(rec, 1, rec->msgsize, m_out) != rec->msgsize) {
        m_writeFailed = true;
        m_error = strerror(errno);
        VELTLOG(ERROR) << "[CFT] Trace file write failed e=" << m_error;
      }
      page[kMessageBytes] += rec->msgsize;
      FreePMS(rec);
    }
    records.clear();
  }
  return &slab;
}

CCftHarness::CCftHarness(const std::string& configFile, const std::string& captureFile, const std::string& traceFile,
                         const std::string& traceShownAs)
    : CPipeTunables(configFile),
      m_captureFile(captureFile),
      m_traceFile(traceFile),
      m_traceShown(traceShownAs.empty() ? traceFile : traceShownAs) {}

void CCftHarness::Run() {
  // Before anything is read: a trace that cannot be kept is not worth the run.
  CFilterMsgTraceFileOutput trace(m_traceFile, m_traceShown);
  if (!trace.Opened()) throw std::runtime_error("Cannot open trace file " + m_traceShown + " : " + trace.Error());
  // The import takes a capture file or a directory of them and would only say it found no file.
  if (!MiscUtils::ValidDir(m_captureFile))
    if (const std::string why = MiscUtils::RegularFileError(m_captureFile); !why.empty())
      throw std::runtime_error("Cannot import the capture " + m_captureFile + " : " + why);
  // The slabs take their local stats engines, which the meters count through, from these factories.
  veltor::engines::RegisterSlabStatsEngines();

  CPMSQueueArray queues(1);
  // A directory without a capture in it is refused by the import with no name.
  std::unique_ptr<CFilterFilePcap> made;
  try {
    made = std::make_unique<CFilterFilePcap>(m_configFile, m_captureFile, &queues);
  } catch (const std::domain_error& e) {
    throw std::runtime_error("Cannot import the capture " + m_captureFile + " : " + e.what());
  }
  CFilterFilePcap& capture = *made;
  CFilterIPReass ipReass(m_configFile);
  CFilterTCPReass tcpReass(m_configFile, 0);
  CFilterTCPInline tcpInline(m_configFile, 0);
  CFilterBCast broadcast(queues);
  CFilterGPU parse;
  CFilterGCU meter;
  CFilterMMON messageMonitors;
  CFilterSTID stid(m_configDB);
  CFilterKSET kset(m_configDB);
  CFilterRSET rset(m_configDB);
  CFilterDYNC dync(m_configDB);
  CFilterCROSS cross(m_configDB);
  CFilterRO remoteOffices(m_configDB);
  CFilterFM flowMarker(m_configDB);
  CFilterCard cardinality(m_configDB);
  CFilterMsgSponge sponge(m_spongeWindow);
  CFilterJanitor janitor;

  capture.Prepare();
  newpipe::worker_group group;
  for (newpipe::filter* stage : std::initializer_list<newpipe::filter*>{
           &capture, &ipReass, &tcpReass, &tcpInline, &parse, &meter, &messageMonitors, &stid, &kset, &rset, &dync,
           &cross, &remoteOffices, &flowMarker, &cardinality, &sponge, &broadcast, &trace, &janitor})
    group.add_filter(*stage);
  group.run(m_inflightTokens);
  group.finalize();
  // The engine's own import fails a capture it could not read to its end; the trace would lack its records.
  if (capture.Failed())
    throw std::runtime_error("Cannot import the capture " + m_captureFile + " : " + capture.FailureText());
  if (capture.ImportTotals().packets == 0)
    throw std::runtime_error("The capture " + m_captureFile + " holds no packets: nothing to trace");
  if (!trace.Finish()) throw std::runtime_error("Cannot write trace file " + m_traceShown + " : " + trace.Error());
}

}  // namespace veltor::packetpipe
