#include "engine/reassembly/tests/support/FileXScripts.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/reassembly/HTTPUserObject.h"

namespace veltor::flow_test {

namespace {

using veltor::packetpipe::IScriptResponse;

class Remover final : public veltor::packetpipe::IFileRemover {
 public:
  Remover(size_t capacity, FileXRecord* rec) : m_capacity(capacity), m_rec(rec) {}
  bool TryQueueRemove(const std::string& path) override {
    if (m_rec->queued.size() >= m_capacity) return false;
    m_rec->queued.push_back(path);
    return true;
  }

 private:
  size_t m_capacity;
  FileXRecord* m_rec;
};

class Script final : public veltor::packetpipe::IFileXScript {
 public:
  Script(FileXSpec spec, FileXRecord* rec)
      : m_spec(std::move(spec)), m_rec(rec), m_remover(m_spec.removerCapacity, rec) {}
  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return nullptr; }
  void ProcessAsyncResponse(IVeltorStatsEngine*, IScriptResponse&) override {}
  void FlushShadowMessages() override {}
  bool FilterFlow(IVeltorStatsEngine*, const timeval&, const char*) override {
    m_rec->calls.push_back("filter_flow");
    return m_spec.acceptFlow;
  }
  bool Filter(IVeltorStatsEngine*, const timeval&, const char*, const CPicoHTTPHeader& h) override {
    m_rec->calls.push_back(h.IsRequest() ? "filter:req" : "filter:resp:" + std::to_string(h.GetStatus()));
    return m_spec.acceptObject;
  }
  void OnPayloadRaw(IVeltorStatsEngine*, const timeval&, const char*, int direction, int64_t, const unsigned char* bytes,
                    uint64_t length) override {
    m_rec->calls.push_back("raw:" + std::to_string(direction));
    const bool header = length >= 7 && std::memcmp(bytes, "HTTP/1.", 7) == 0;
    if (direction == 0 && !header) m_rec->rawSizes.push_back(length);
  }
  bool OnPayloadHttp(IVeltorStatsEngine*, const timeval&, const char*, const std::string&, CXHTTPUserObject& object,
                     int, uint64_t offset, const unsigned char* bytes, uint64_t length) override {
    if (bytes == nullptr) {
      ++m_rec->endCalls;
      return true;
    }
    std::string& seen = m_rec->decoded[&object];
    // A new object at the address of one destroyed before.
    if (offset == 0 && !seen.empty()) m_rec->finished.push_back(std::move(seen)), seen.clear();
    if (offset != seen.size()) m_rec->calls.push_back("offset-gap:" + std::to_string(offset));
    seen.append(reinterpret_cast<const char*>(bytes), length);
    return !m_spec.abortOnPayload;
  }
  void OnFileHttp(IVeltorStatsEngine*, const timeval&, const char*, const std::string& path,
                  CXHTTPUserObject&) override {
    m_rec->calls.push_back("onfile_http");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    m_rec->files[path] = in ? content.str() : "<missing>";
    m_rec->fileOrder.push_back(path);
  }
  void OnTerminateFlow(IVeltorStatsEngine*, const timeval&, const char*) override {
    m_rec->calls.push_back("onterminateflow");
  }
  bool WantsFiles() const override { return m_spec.wantsFiles; }
  veltor::packetpipe::IFileRemover* Remover() override { return m_spec.removerCapacity ? &m_remover : nullptr; }

 private:
  FileXSpec m_spec;
  FileXRecord* m_rec;
  class Remover m_remover;
};

}  // namespace

FileXDiscovery::FileXDiscovery(std::vector<FileXSpec> specs) : m_specs(std::move(specs)) {
  veltor::packetpipe::SetFlowScriptDiscovery(this);
}

FileXDiscovery::~FileXDiscovery() { veltor::packetpipe::SetFlowScriptDiscovery(nullptr); }

std::vector<std::unique_ptr<veltor::packetpipe::IFileXScript>> FileXDiscovery::FindFileXScripts(const std::string&,
                                                                                                int,
                                                                                                IVeltorContainer*) {
  std::vector<std::unique_ptr<veltor::packetpipe::IFileXScript>> out;
  for (const FileXSpec& s : m_specs) out.push_back(std::make_unique<Script>(s, &record[s.name]));
  return out;
}

void FileXDiscovery::Drain() {
  for (auto& [name, rec] : record) {
    for (const std::string& path : rec.queued) unlink(path.c_str());
    rec.queued.clear();
  }
}

}  // namespace veltor::flow_test
