/*
 * Turns the reply of a parallel query into a single error reply, clearing it first so that nothing
 * it held before goes out with the error.
 */
#include "hub/vrpd/ParallelRunner.h"

#include "common/VeltLogger.h"
#include "idl/PBufUtils.h"

namespace vrpd {

void ReportParallelFailure(VRP::Message& reply, const VRP::Message& request, const std::string& errorText) {
  VELTLOG(ERROR) << "[MRMT] MRMT:Reducer S/R dispatch error = " << errorText;
  reply.Clear();
  CPBufUtils::MkErrorResponse(reply, request, "Error handling VRP Request : " + errorText);
  reply.mutable_error_response()->set_original_command(CPBufUtils::SentCommand(request));
}

}  // namespace vrpd
