// The HTTP, TLS and FTP content handlers of the TCP reassembly stage and the FTP data-flow prediction.
// Until they are built a classified flow's bytes stay buffered (bounded by MaxBufferedBytes) and no data
// connection is predicted.
#include "engine/reassembly/TCPReassStage.h"

namespace veltor::packetpipe {

void CFilterTCPReass::HandleHTTP(int, CXTCPFlow*) {}
void CFilterTCPReass::HandleTLS(int, CXTCPFlow*) {}
void CFilterTCPReass::HandleFTP(int, CXTCPFlow*) {}
CXFlowProc* CFilterTCPReass::FindPredictedDataFlow(const char*) { return nullptr; }

}  // namespace veltor::packetpipe
