#include "engine/engines/TPEOffline.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/VeltLogger.h"
#include "engine/pipeline/MsgOutputStages.h"

CTPEOffline::CTPEOffline(const std::string& configFile, const std::string& input, int backendCount, bool overlay,
                         const std::string& runMode, MeterBackendFactory backends)
    : CTPEBatch(backendCount, "CTPEOffline", "[OFFLINE]") {
  if (input.empty()) throw std::domain_error("Unable to create offline engine. No input file specified");
  m_packetPipe =
      std::make_unique<veltor::packetpipe::CPipeCapfile>(configFile, input, &m_feedback, backendCount, m_analysis);
  // The configured capacity counts records; they travel packed.
  BuildBackends(configFile, overlay, runMode, backends,
                veltor::packetpipe::CFilterMsgOutput::PackedCapacity(
                    ReadPMSQueueCapacity(configFile, PMS_ANALYSIS_CAPACITY_KEY, 100000),
                    veltor::packetpipe::CFilterMsgOutput::kPackBytes));
  m_feedback.set_capacity(ReadPMSQueueCapacity(configFile, PMS_FEEDBACK_CAPACITY_KEY, 100000));
  m_packetPipe->SignalOpened(&m_opened);
}

bool CTPEOffline::WaitForInput() {
  // The first file opens at the packet pipe's first serial call, as soon as its workers run: a short wait,
  // looked at often.
  for (;;) {
    if (m_opened.load(std::memory_order_acquire)) return true;
    if (PacketPipeEnded()) return Succeeded();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CTPEOffline::RunPacketPipe() {
  veltor::packetpipe::CPipeCapfile pipe(*m_packetPipe);
  // The back ends had their end with the input's; a failed import only makes the run fail.
  if (!pipe()) {
    VELTLOG(FATAL) << "[OFFLINE] the import of " << pipe.Input() << " failed, see the errors above";
    Fail();
  }
}
