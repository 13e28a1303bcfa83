#pragma once
// File-extraction scripts of the tests' own, plugged in through the script discovery seam: they record every
// call, the decoded bytes of every object, and the content of every file handed to them (read at the call,
// before anything may delete it); their remover queues deletions up to a bound and runs them on Drain.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/reassembly/FlowScripts.h"

namespace veltor::flow_test {

struct FileXSpec {
  std::string name = "A";
  bool wantsFiles = true;
  bool acceptFlow = true;
  bool acceptObject = true;
  bool abortOnPayload = false;   // answers false to the first body piece
  size_t removerCapacity = 0;    // 0: no remover (the stage deletes at once)
};

struct FileXRecord {
  std::vector<std::string> calls;                   // "filter_flow", "filter", "raw:<dir>:<len>", ...
  std::map<std::string, std::string> files;         // onfile_http: path -> content at the call
  std::vector<std::string> fileOrder;               // the paths in call order
  std::map<const void*, std::string> decoded;       // onpayload_http bytes per live object
  std::vector<std::string> finished;                // those of objects whose address came back
  std::vector<uint64_t> rawSizes;                   // onpayload_raw lengths of answers' bodies in call order
  std::vector<std::string> queued;                  // paths the remover holds
  int endCalls = 0;                                 // onpayload_http without bytes
};

class FileXDiscovery : public veltor::packetpipe::IFlowScriptDiscovery {
 public:
  explicit FileXDiscovery(std::vector<FileXSpec> specs);
  ~FileXDiscovery() override;
  std::vector<std::unique_ptr<veltor::packetpipe::IReassScript>> FindReassScripts(const std::string&, int,
                                                                                  IVeltorContainer*) override {
    return {};
  }
  std::vector<std::unique_ptr<veltor::packetpipe::IRingScript>> FindRingScripts(const std::string&, int,
                                                                                IVeltorContainer*) override {
    return {};
  }
  std::vector<std::unique_ptr<veltor::packetpipe::IFileXScript>> FindFileXScripts(const std::string&, int,
                                                                                  IVeltorContainer*) override;
  // Deletes what the removers queued.
  void Drain();
  std::map<std::string, FileXRecord> record;  // by script name

 private:
  std::vector<FileXSpec> m_specs;
};

}  // namespace veltor::flow_test
