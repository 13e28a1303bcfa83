// The HTTP half of the file-extraction stage: the per-direction state machine, dispatch of finished
// objects, resource records and file removal.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/VeltLogger.h"
#include "engine/messaging/PMSBuilders.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"
#include "engine/reassembly/TCPInlineStage.h"

namespace veltor::packetpipe {

namespace {

struct ScalableFree {
  void operator()(unsigned char* p) const { scalable_free(p); }
};
using Bytes = std::unique_ptr<unsigned char[], ScalableFree>;

// A buffer for n bytes and a terminating NUL; the copy fills the rest, so it is not zeroed.
Bytes Take(uint64_t n) {
  Bytes b(static_cast<unsigned char*>(scalable_malloc(n + 1)));
  if (b) b[n] = 0;
  return b;
}

CXHTTPStream* StreamOf(const CXTCPFlow* f, int dir) { return static_cast<CXHTTPStream*>(f->GetUserBuffer(dir)); }

// The end of a header block ("\r\n\r\n" included) in the first `n` bytes, or 0.
uint64_t HeaderEnd(const unsigned char* b, uint64_t n) {
  const void* at = memmem(b, n, "\r\n\r\n", 4);
  return at ? static_cast<uint64_t>(static_cast<const unsigned char*>(at) - b) + 4 : 0;
}

std::string LastComponent(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void CXHTTPStream::Clear() {
  for (CXHTTPUserObject* o : objects) delete o;
  objects.clear();
  objects.shrink_to_fit();
}

CXHTTPUserObject* CXHTTPStream::PopOldest() {
  if (objects.empty()) return nullptr;
  CXHTTPUserObject* o = objects.front();
  objects.pop_front();
  o->Finish();
  return o;
}

CXHTTPUserObject* CXHTTPStream::pop_newest(CXHTTPUserObject* partner) {
  if (objects.empty()) throw std::runtime_error("pop_newest : empty stack");
  CXHTTPUserObject* o = objects.back();
  if (partner != nullptr) {
    partner->Finish();
    o->SetPartner(partner);
  }
  o->Finish();
  objects.pop_back();
  return o;
}

CXHTTPUserObject* CXHTTPStream::PushHeader(const char* bytes, size_t length, const std::string& filePath) {
  auto* o = new CXHTTPUserObject(bytes, length, filePath);
  const CPicoHTTPHeader& h = o->Header();
  if (h.GetContentLength() != 0) {
    state = CONTENT_LENGTH_WAIT;
    nWaitSize = static_cast<uint32_t>(h.GetContentLength());
  } else if (h.IsChunked()) {
    state = CHUNK_HEADER_WAIT;
  } else if (h.IsResponse() && h.GetStatus() == 200 && !h.HasContentLength()) {
    state = END_OF_FLOW_WAIT;
  }
  try {
    objects.push_back(o);
  } catch (...) {
    delete o;
    throw;
  }
  return o;
}

void CXHTTPStream::Dump() const {
  static const char* const kNames[] = {"HEADER_WAIT",     "CONTENT_LENGTH_WAIT", "CHUNK_HEADER_WAIT", "CHUNK_BODY_WAIT",
                                       "END_OF_FLOW_WAIT", "CHUNK_DATA_END_WAIT", "TRAILER_WAIT"};
  std::printf("[%p] State %s nWaitSize=%u q_sz=%zd\n", static_cast<const void*>(this),
              state >= 0 && state <= TRAILER_WAIT ? kNames[state] : "UNKNOWN", nWaitSize,
              static_cast<ssize_t>(objects.size()));
}

std::string CFilterTCPInline::NextFileName() {
  char name[1024];
  std::snprintf(name, sizeof name, "%s/%s-%lx", ramfsdir.c_str(), contextname.c_str(),
                static_cast<unsigned long>(++filecounter));
  return name;
}

bool CFilterTCPInline::CheckAlloc(const void* buffer, CXTCPFlow* flow, const char* tag, uint64_t size) {
  if (buffer != nullptr) return true;
  VELTLOG(ERROR) << "FSTREAMER Out of memory sz[ " << size << "] msg[" << tag << "] skipping flow ";
  if (flow != nullptr) flow->flags |= FLOWF_SKIPFX;
  return false;
}

void CFilterTCPInline::RawToScripts(CXTCPFlow* flow, int dir, const unsigned char* bytes, uint64_t count) {
  for (const auto& script : scripts)
    script->OnPayloadRaw(&statsengine, flow->tvlast, flow->key, dir, flow->GetConsumedBytes(dir), bytes, count);
}

bool CFilterTCPInline::FeedObject(CXTCPFlow* flow, CXHTTPUserObject& object, int dir, const unsigned char* bytes,
                                  uint64_t count) {
  const CXHTTPUserObject::BodySink sink = [&](uint64_t offset, const unsigned char* b, uint64_t n) {
    // A chunk rolls before the next decoded piece, in every body state and also between the pieces one raw
    // piece inflates to; the last chunk of a body is never rolled, so its dispatch reports the body.
    RollChunkIfDue(flow, object);
    for (const auto& script : scripts)
      if (!script->OnPayloadHttp(&statsengine, flow->tvlast, flow->key, object.Path(), object, dir, offset, b, n))
        object.Abort();
  };
  const bool bounded = object.InflationBounded();
  const bool failedBefore = object.WriteFailed();
  const bool taken = object.ProcessBuf(bytes, count, sink);
  if (!bounded && object.InflationBounded()) Count(kInflateBound);
  if (object.WriteFailed() && !failedBefore) Count(kWriteFailed);
  return taken;
}

void CFilterTCPInline::RemoveFile(const std::string& path) {
  // The first script's worker removes it after what that script queued before; a full queue must not stall
  // the packet thread, so the file then goes at once.
  IFileRemover* remover = scripts.empty() ? nullptr : scripts.front()->Remover();
  if (remover != nullptr && remover->TryQueueRemove(path)) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    VELTLOG(WARN) << logprefix << "unable to remove extracted file " << path << " : " << std::strerror(errno);
}

void CFilterTCPInline::RollChunkIfDue(CXTCPFlow* flow, CXHTTPUserObject& object) {
  if (hashonly || object.Aborted() || object.ChunkBytes() <= chunksize) return;
  const std::string rolled = object.chunkfile();
  // A partial-content file is not cut: it stays open under its own name.
  if (rolled == object.Path()) return;
  for (const auto& script : scripts) script->OnFileHttp(&statsengine, flow->tvlast, flow->key, rolled, object);
  object.ResetChunkBytes();
  RemoveFile(rolled);
}

void CFilterTCPInline::PairAndDispatch(CXTCPFlow* flow, CXHTTPStream& mine, CXHTTPStream& other,
                                       CXTCPFlow::STREAM_DIR_T dir) {
  if (mine.Size() == 0) throw std::runtime_error("pop_newest : empty stack");
  // A server may answer before the request body is all there (nginx's "return" does): the request then
  // stays for the rest of its body and is dispatched on its own, at the next request header or the flow's end.
  CXHTTPUserObject* partner = other.BodyArriving() ? nullptr : other.PopOldest();
  CXHTTPUserObject* object;
  try {
    object = mine.pop_newest(partner);
  } catch (...) {
    delete partner;
    throw;
  }
  Dispatch_Delete_UO(flow, object, dir);
}

int CFilterTCPInline::MatchHTTP(CXTCPFlow* flow, unsigned long n, CXTCPFlow::STREAM_DIR_T dir) {
  statsengine.SetFlow(flow);
  CXHTTPStream& v = *StreamOf(flow, dir);
  CXHTTPStream& o = *StreamOf(flow, dir == CXTCPFlow::STREAM_DIR_REQ ? CXTCPFlow::STREAM_DIR_RESP
                                                                    : CXTCPFlow::STREAM_DIR_REQ);
  auto newest = [&](const char* state) {
    CXHTTPUserObject* object = v.Newest();
    if (object == nullptr) throw std::runtime_error(std::string("Unexpected Empty stack in state ") + state);
    return object;
  };
  switch (v.state) {
    case CXHTTPStream::HEADER_WAIT: {
      // A header longer than the bound is given up, so no more than that is ever copied.
      const uint64_t want = std::min<uint64_t>(n, kMaxHeader + 4);
      Bytes buffer = Take(want);
      if (!CheckAlloc(buffer.get(), flow, "HDR", want)) return 0;
      const uint64_t m = flow->CopyContiguous(dir, buffer.get(), want);
      const uint64_t length = HeaderEnd(buffer.get(), m);
      if (length == 0) {
        if (m > kMaxHeader) {
          VELTLOG(WARN) << "FSTRM HWAIT margin=" << n << ",fl=" << flow->key;
          flow->flags |= FLOWF_SKIPFX;
        }
        return 0;
      }
      if (dir == CXTCPFlow::STREAM_DIR_REQ) {
        while (v.Size() > 0) PairAndDispatch(flow, v, o, dir);
      } else if (v.Size() > 0) {
        PairAndDispatch(flow, v, o, dir);
      }
      CXHTTPUserObject* object =
          v.PushHeader(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(length), NextFileName());
      if (hashonly) {
        object->SetWriteFile(false);
        object->NameFromPartner();
      }
      if (object->Header().IsResponse())
        if (CXHTTPUserObject* request = o.Oldest()) {
          object->NameFile(request);
          if (request->Aborted()) {
            Count(kLuaSkipObject);
            object->Abort();
          }
        }
      bool accepted = false;
      for (const auto& script : scripts)
        if (script->Filter(&statsengine, flow->tvlast, flow->key, object->Header())) {
          accepted = true;
          break;
        }
      if (accepted) {
        Count(kPassHdrFilter);
      } else {
        Count(kLuaSkipObject);
        object->Abort();
      }
      RawToScripts(flow, dir, buffer.get(), length);
      flow->Consume(dir, length);
      return 0;
    }
    case CXHTTPStream::CONTENT_LENGTH_WAIT: {
      const uint64_t piece = std::min<uint64_t>(v.nWaitSize, kMaxPiece);
      if (n < piece) return 0;
      Bytes buffer = Take(piece);
      if (!CheckAlloc(buffer.get(), flow, "CLW", piece)) return 0;
      const uint64_t m = flow->CopyContiguous(dir, buffer.get(), piece);
      RawToScripts(flow, dir, buffer.get(), m);
      CXHTTPUserObject* object = newest("CONTENT-LENGTH-WAIT  ");
      if (!FeedObject(flow, *object, dir, buffer.get(), m)) {
        VELTLOG(ERROR) << "CHUNK_BODY_WAIT: Compressor error " << flow->key;
        flow->flags |= FLOWF_SKIPFX;
        return 0;
      }
      flow->Consume(dir, piece);
      v.nWaitSize -= static_cast<uint32_t>(piece);
      if (v.nWaitSize == 0) {
        v.state = CXHTTPStream::HEADER_WAIT;
        if (object->Header().IsResponse()) PairAndDispatch(flow, v, o, dir);
      }
      return 0;
    }
    case CXHTTPStream::CHUNK_HEADER_WAIT: {
      unsigned char line[33] = {};
      const uint64_t m = flow->CopyContiguous(dir, line, 32);
      const void* at = memmem(line, m, "\r\n", 2);
      if (at == nullptr) {
        if (m > 8) {
          VELTLOG(ERROR) << "CHUNK_HEADER_WAIT: Cant locate chunk header end " << flow->key;
          flow->flags |= FLOWF_SKIPFX;
        }
        return 0;
      }
      const uint64_t p = static_cast<uint64_t>(static_cast<const unsigned char*>(at) - line);
      line[p] = '\0';
      unsigned int size = 0;
      if (std::sscanf(reinterpret_cast<const char*>(line), "%x", &size) != 1) size = 0;
      v.state = CXHTTPStream::CHUNK_BODY_WAIT;
      v.nWaitSize = size;
      flow->Consume(dir, p + 2);
      return 0;
    }
    case CXHTTPStream::CHUNK_BODY_WAIT: {
      CXHTTPUserObject* object = newest("CHUNK_BODY_WAIT  ");
      if (v.nWaitSize == 0) {
        v.state = CXHTTPStream::TRAILER_WAIT;
        return MatchHTTP(flow, n, dir);
      }
      // A chunk is handed over in pieces as they arrive, so a direction never holds more than one piece.
      const uint64_t piece = std::min<uint64_t>(v.nWaitSize, kMaxPiece);
      if (n < piece) return 0;
      Bytes buffer = Take(piece);
      if (!CheckAlloc(buffer.get(), flow, "CBW", piece)) return 0;
      const uint64_t m = flow->CopyContiguous(dir, buffer.get(), piece);
      if (!FeedObject(flow, *object, dir, buffer.get(), m)) {
        VELTLOG(ERROR) << "CHUNK_BODY_WAIT: Compressor error " << flow->key;
        flow->flags |= FLOWF_SKIPFX;
        return 0;
      }
      RawToScripts(flow, dir, buffer.get(), m);
      flow->Consume(dir, m);
      v.nWaitSize -= static_cast<uint32_t>(m);
      if (v.nWaitSize == 0) v.state = CXHTTPStream::CHUNK_DATA_END_WAIT;
      return 0;
    }
    case CXHTTPStream::CHUNK_DATA_END_WAIT: {
      unsigned char end[2];
      if (n < 2) return 0;
      flow->CopyContiguous(dir, end, 2);
      if (end[0] != '\r' || end[1] != '\n') throw std::runtime_error("chunk data without its line end");
      flow->Consume(dir, 2);
      v.state = CXHTTPStream::CHUNK_HEADER_WAIT;
      return 0;
    }
    case CXHTTPStream::TRAILER_WAIT: {
      CXHTTPUserObject* object = newest("CHUNK_BODY_WAIT  ");
      const uint64_t want = std::min<uint64_t>(n, kMaxHeader + 4);
      Bytes buffer = Take(want);
      if (!CheckAlloc(buffer.get(), flow, "TRL", want)) return 0;
      const uint64_t m = flow->CopyContiguous(dir, buffer.get(), want);
      uint64_t length = 0;
      if (m >= 2 && buffer[0] == '\r' && buffer[1] == '\n')
        length = 2;
      else
        length = HeaderEnd(buffer.get(), m);
      if (length == 0) {
        if (m > kMaxHeader) {
          VELTLOG(WARN) << "FSTRM HWAIT margin=" << n << ",fl=" << flow->key;
          flow->flags |= FLOWF_SKIPFX;
        }
        return 0;
      }
      flow->Consume(dir, length);
      v.state = CXHTTPStream::HEADER_WAIT;
      v.nWaitSize = 0;
      if (object->Header().IsResponse()) PairAndDispatch(flow, v, o, dir);
      return 0;
    }
    case CXHTTPStream::END_OF_FLOW_WAIT: {
      const uint64_t piece = std::min<uint64_t>(n, kMaxPiece);
      Bytes buffer = Take(piece);
      if (!CheckAlloc(buffer.get(), flow, "EFW", piece)) return 0;
      const uint64_t m = flow->CopyContiguous(dir, buffer.get(), piece);
      CXHTTPUserObject* object = newest("END_OF_FLOW_WAIT  ");
      FeedObject(flow, *object, dir, buffer.get(), m);
      flow->Consume(dir, m);
      return 0;
    }
    default:
      return 0;
  }
}

void CFilterTCPInline::Dispatch_Delete_UO(CXTCPFlow* flow, CXHTTPUserObject* object, int dir) {
  std::unique_ptr<CXHTTPUserObject> owned(object);  // destroys its partner too
  Count(kUoPops);
  object->Finish();
  object->ForEachWithBody([&](CXHTTPUserObject& o) {
    if (o.ChunkBytes() != 0) AddFileResource(flow, o);
    for (const auto& script : scripts) script->OnFileHttp(&statsengine, flow->tvlast, flow->key, o.Path(), o);
    if (dir != 2)
      for (const auto& script : scripts)
        if (!script->OnPayloadHttp(&statsengine, flow->tvlast, flow->key, o.Path(), o, dir, o.ChunkBytes(), nullptr,
                                   0))
          o.Abort();
  });
  if (autodelete) object->ForEachExistingFile([&](const std::string& path) { RemoveFile(path); });
}

void CFilterTCPInline::AddFileResource(CXTCPFlow* flow, CXHTTPUserObject& object) {
  CXDatagram* d = statsengine.Datagram();
  if (d == nullptr) {
    ++droppedrecords;
    VELTLOG(WARN) << logprefix << "no datagram to carry the extracted-file record of " << flow->key
                  << ", dropped (" << droppedrecords << " so far)";
    return;
  }
  const timeval tv = DatagramTime(d);
  const std::string text = LastComponent(object.Path()) + " From " + object.Describe();
  const std::string label = object.GetMd5Hex();
  Append(d, NewPMS_RGUPD(&kFileResourceGroup, &tv, flow->key, text.c_str(), label.c_str()));
}

}  // namespace veltor::packetpipe
