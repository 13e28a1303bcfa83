// The HTTP, TLS and FTP content handlers of the TCP reassembly stage and the FTP data-flow prediction.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <oneapi/tbb/scalable_allocator.h>

#include "common/AESCipher.h"
#include "common/HttpHeaderText.h"
#include "common/KeyTexts.h"
#include "common/StrTokenizer.h"
#include "common/VeltLogger.h"
#include "common/X509Decoder.h"
#include "engine/pluginhost/Datagram.h"
#include "engine/reassembly/FlowFrames.h"
#include "engine/reassembly/TCPReassStage.h"

namespace veltor::packetpipe {

namespace {

const GUID kMethodGroup = {0x2A6957EB, 0x4992, 0x46CD, {0x8E, 0x49, 0xBE, 0x32, 0x31, 0x86, 0x69, 0xD3}};
const GUID kStatusGroup = {0x25E80A84, 0xC175, 0x4C01, {0x97, 0x7C, 0x14, 0x11, 0xF5, 0xD1, 0x0B, 0x56}};
const GUID kHeaderDocGroup = {0x28217924, 0xE7A5, 0x4523, {0x99, 0x3C, 0x44, 0xB5, 0x27, 0x58, 0xD5, 0xA8}};
const GUID kCertDocGroup = {0x9FEB8ADE, 0xADBB, 0x49AD, {0xBC, 0x68, 0xC6, 0xA0, 0x2F, 0x38, 0x9C, 0x71}};

constexpr uint64_t kMaxStartLine = 2048;
constexpr uint64_t kMaxWaitingBlock = 16384;  // bytes of an unfinished header block kept waiting
constexpr size_t kMaxSessions = 32;
constexpr size_t kMaxCertificates = 256;

const char* const kStartTokens[] = {"GET /", "POST ", "HTTP/", "PUT ", "DELETE ", "TRACE ", "OPTIONS ", "HEAD "};

// Credentials and session tokens never go to the hub's index.
const char* const kRedacted[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};

uint32_t Be24(const unsigned char* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// True when the line from `p` (up to its carriage return or `last`) may be an HTTP start line: printable
// ASCII only.
bool PlausibleStartLine(const char* p, const char* last) {
  for (; p < last && *p != '\r'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// The block with the values of the credential headers replaced.
std::string RedactBlock(const char* block, uint64_t length) {
  std::string out;
  out.reserve(length);
  const char* p = block;
  const char* end = block + length;
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* next = eol ? eol + 1 : end;
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(next - p)));
    bool redact = false;
    if (colon != nullptr)
      for (const char* name : kRedacted)
        if (static_cast<size_t>(colon - p) == strlen(name) && strncasecmp(p, name, strlen(name)) == 0) redact = true;
    if (redact) {
      out.append(p, colon + 1);
      out += " [redacted]";
      if (eol) out.append(eol[-1] == '\r' && eol - 1 > colon ? eol - 1 : eol, next);
    } else {
      out.append(p, next);
    }
    p = next;
  }
  return out;
}

}  // namespace

uint64_t CFilterTCPReass::FindHTTPStart(const char* b, uint64_t n) {
  for (uint64_t at = 0; at < n; ++at) {
    // Bodies pass through here byte by byte: test the first letter before the tokens.
    const char c = b[at];
    if (c != 'G' && c != 'P' && c != 'H' && c != 'D' && c != 'T' && c != 'O') continue;
    for (const char* token : kStartTokens) {
      const size_t len = strlen(token);
      if (token[0] == c && at + len <= n && memcmp(b + at, token, len) == 0) return at;
    }
  }
  return n + 1;
}

void CFilterTCPReass::HandleHTTP(int dir, CXTCPFlow* f) {
  const uint64_t n = f->GetContiguousBytes(dir);
  if (n <= 49) return;
  auto* b = static_cast<char*>(scalable_malloc(n));
  if (b == nullptr) return;
  const char* e = b + f->CopyContiguous(dir, b, n);
  const char* p = b;
  pendingskip = 0;
  lastblockend = nullptr;
  while (e - p > 7) {
    const char* q = ParseHTTPMessage(dir, f, p, e);
    if (q == nullptr) break;
    p = q;
    if ((f->flags & FLOWF_REASSOFF) == FLOWF_REASSOFF) break;
  }
  if (p != b) {
    // The rest of the last response body goes by without being buffered (the flow skips from the next byte
    // to deliver, and keeps a body's last 3000 bytes, where a header may follow). When the flow declines
    // (too little left to skip) its bytes are still buffered and only what was read is consumed.
    if (p == lastblockend && pendingskip != 0 && (f->flags & FLOWF_REASSOFF) != FLOWF_REASSOFF)
      f->Skip(dir, static_cast<uint64_t>(p - b) + pendingskip);
    if (f->GetContiguousBytes(dir) != 0) f->Consume(dir, static_cast<uint64_t>(p - b));
  } else if (n >= kickoffbytes) {
    SwitchOff(f);
    VELTLOG(DEBUG) << "Reassembly disabled , no one interested in me " << f->key << " bytes " << n;
  }
  scalable_free(b);
}

const char* CFilterTCPReass::ParseHTTPMessage(int dir, CXTCPFlow* f, const char* first, const char* last) {
  const uint64_t s = FindHTTPStart(first, static_cast<uint64_t>(last - first));
  if (s > static_cast<uint64_t>(last - first)) return last - 7;
  const char* token = first + s;
  const char* t = static_cast<const char*>(memmem(token, static_cast<size_t>(last - token), "\r\n\r\n", 4));
  if (t != nullptr) {
    pendingskip = 0;
    if (ProcessHTTPHeader(dir, f, token, static_cast<uint64_t>(t - token + 2))) {
      // A response body is not scanned for headers: what of it is buffered is passed over here, the rest
      // skipped by the flow once this is consumed.
      const char* end = t + 4;
      const auto buffered = static_cast<uint64_t>(last - end);
      if (pendingskip <= buffered) {
        end += pendingskip;
        pendingskip = 0;
      } else {
        pendingskip -= buffered;
        end = last;
      }
      return lastblockend = end;
    }
    SwitchOff(f);
    VELTLOG(WARN) << "Reassembly disabled , bad HTTP header ind stream corruption " << f->key;
    return last;
  }
  const uint64_t after = static_cast<uint64_t>(last - token);
  if (after <= 16) return nullptr;
  // A block still arriving waits for its blank line, unless what follows the token cannot be a start line.
  const bool lineEnded = memmem(token, static_cast<size_t>(std::min<uint64_t>(after, kMaxStartLine)), "\r\n", 2) != nullptr;
  if (!PlausibleStartLine(token, last) || (!lineEnded && after > kMaxStartLine) || after > kMaxWaitingBlock) {
    // Keep the bytes after the token's first byte: a real block may begin there.
    return std::max(token + 1, last - 7);
  }
  return nullptr;
}

bool CFilterTCPReass::ProcessHTTPHeader(int dir, CXTCPFlow* f, const char* block, uint64_t length) {
  const std::string clean = RedactBlock(block, length);
  const StrTokenizer lines(clean.c_str(), '\r');
  if (httpfts) {
    std::string text;
    try {
      text = HttpHeaderToFTSText(lines);
    } catch (const std::exception& ex) {
      VELTLOG(WARN) << "Error in HTTP FTS :ignoring. " << ex.what();
      return false;
    }
    // Each block its own document, also when several arrive in one segment.
    if (CXDatagram* d = statsengine.Datagram())
      CXFlowProcFTS(kHeaderDocGroup, std::move(text), clean).Process(f->key, nullptr, nullptr, d);
  }
  if (lines.GetCount() < 2) {
    VELTLOG(WARN) << "No URI found in HTTP request, skipping. need 2 tokens min";
    return false;
  }
  const std::string start(lines.GetToken(0));
  if (start.size() + 1 > kMaxStartLine - 1) {
    VELTLOG(WARN) << "Skipping URI too big (" << start.size() + 1 << ") max (" << kMaxStartLine << ")";
    return false;
  }
  const bool isResponse = start.compare(0, 4, "HTTP") == 0;
  std::string method, rest, responseLine, contentType, host;
  bool haveMethod = false, haveResponse = false;
  if (dir == CXTCPFlow::STREAM_DIR_REQ && !isResponse) {
    const size_t sp = start.find(' ');
    if (sp == std::string::npos) {
      VELTLOG(WARN) << "Malformed HTTP response 3 " << start;
    } else {
      method = start.substr(0, sp);
      rest = start.substr(sp + 1);
      statsengine.UpdateCounterWithLen(kMethodGroup, static_cast<int>(method.size()), method.c_str(), 0, 1);
      statsengine.AddFlowEdges(f->key, kMethodGroup, method.substr(0, 63).c_str());
      haveMethod = true;
    }
  } else if (dir == CXTCPFlow::STREAM_DIR_RESP && isResponse) {
    const size_t sp1 = start.find(' ');
    haveResponse = true;
    if (sp1 == std::string::npos) {
      VELTLOG(WARN) << "Malformed HTTP response 1 " << start;
      responseLine = "malformed resp";
    } else {
      responseLine = start;
      const size_t sp2 = start.find(' ', sp1 + 1);
      if (sp2 == std::string::npos) {
        VELTLOG(WARN) << "Malformed HTTP response 2 " << start;
      } else {
        const std::string code = start.substr(sp1 + 1, sp2 - sp1 - 1);
        statsengine.UpdateCounterWithLen(kStatusGroup, static_cast<int>(code.size()), code.c_str(), 0, 1);
        statsengine.AddFlowEdges(f->key, kStatusGroup, code.substr(0, 63).c_str());
      }
    }
  }
  NotifyFlowAttribute(f, "HTTP-Header", block, length);
  for (size_t i = 1; i < lines.GetCount(); ++i) {
    const char* line = lines.GetToken(i);
    if (*line == '\n') ++line;
    // Header names are case-insensitive: python's http.server, for one, sends "Content-type".
    auto is = [line](const char* name) { return strncasecmp(line, name, strlen(name)) == 0; };
    const bool xff = is("X-Forwarded-For"), ua = is("User-Agent"), cl = is("Content-Length"),
               ct = is("Content-Type"), ho = is("Host");
    if (!(xff || ua || cl || ct || ho)) continue;
    const char* colon = strchr(line, ':');
    if (colon == nullptr) {
      VELTLOG(WARN) << "Bad header, should be field: value ";
      return false;
    }
    const char* value = colon[1] == ' ' ? colon + 2 : colon + 1;
    if (xff) {
      in_addr forwarded{};
      // One dotted quad only: a list of proxies, or the short forms inet_aton takes, is left alone.
      if (xffdeproxy && inet_pton(AF_INET, value, &forwarded) == 1) {
        uint32_t source;
        memcpy(&source, f->iphdr + 12, 4);
        f->AttachFlowProc(CXFlowProc::FP_XFF, new CXFlowProcXFF(source, forwarded.s_addr));
      }
    } else if (ua) {
      NotifyFlowAttribute(f, "User-Agent", value, strlen(value));
    } else if (cl) {
      const uint64_t bodyLength = strtoull(value, nullptr, 10);
      if (dir == CXTCPFlow::STREAM_DIR_RESP) pendingskip = bodyLength;
    } else if (ct) {
      NotifyFlowAttribute(f, "Content-Type", value, strlen(value));
      contentType = value;
    } else {
      NotifyFlowAttribute(f, "Host", value, strlen(value));
      host = value;
    }
  }
  if (urilog) {
    const timeval now = statsengine.Datagram() ? DatagramTime(statsengine.Datagram()) : f->tvlast;
    if (haveMethod) {
      const std::string text = method + " " + host + " " + rest;
      f->PushRequest(CXFlowProc::FP_URILOG, now, text);
      NotifyFlowAttribute(f, "URI", text.data(), text.size());
    }
    if (haveResponse) f->PushResponse(CXFlowProc::FP_URILOG, now, responseLine + " " + contentType);
  }
  return true;
}

void CFilterTCPReass::HandleTLS(int dir, CXTCPFlow* f) {
  const uint64_t n = f->GetContiguousBytes(dir);
  if (n <= 50) return;
  const uint32_t done = dir == CXTCPFlow::STREAM_DIR_RESP ? FLOWF_TLSRESPDONE : FLOWF_TLSREQDONE;
  // A record still arriving waits for the rest (a chain of certificates often spans several segments),
  // without a copy of what of it has come: its length is in its first five bytes. Past this direction's
  // change cipher spec nobody reads its records without record extraction: a long one is not waited for.
  unsigned char header[5];
  if (f->CopyContiguous(dir, header, sizeof header) == sizeof header &&
      n < sizeof header + ((uint64_t{header[3]} << 8) | header[4])) {
    if (!sslrecordextraction && (f->flags & done) && n >= kickoffbytes) {
      SwitchOff(f);
      VELTLOG(DEBUG) << "Reassembly disabled , no one interested in me " << f->key << " bytes " << n;
    }
    return;
  }
  auto* b = static_cast<unsigned char*>(scalable_malloc(n));
  if (b == nullptr) return;
  const unsigned char* e = b + f->CopyContiguous(dir, b, n);
  const unsigned char* p = b;
  while (e - p >= 5) {
    const uint32_t length = (uint32_t{p[3]} << 8) | p[4];
    const unsigned char* next = p + 5 + length;
    // The records before it are consumed; this one waits.
    if (next > e) break;
    const unsigned char type = p[0];
    if (type == 23) {
      if (!(f->flags & done)) EndTLSHandshake(f);
    } else {
      NotifyFlowAttribute(f, "TLS:RECORD", p, length + 5);
      if (f->flags & done) {
      } else if (type == 22) {
        if (WalkTLSHandshake(dir, f, p + 5, next) == 0) {
          scalable_free(b);
          return;
        }
      } else if (type == 20) {
        f->flags |= done;
      } else {
        EndTLSHandshake(f);
      }
    }
    p = next;
    // Once switched off the flow reports no more records, whether or not they share this segment.
    if (!sslrecordextraction && (f->flags & FLOWF_REASSOFF) == FLOWF_REASSOFF) break;
  }
  if (p != b) f->Consume(dir, static_cast<uint64_t>(p - b));
  scalable_free(b);
}

void CFilterTCPReass::EndTLSHandshake(CXTCPFlow* f) {
  if (auto* parked = static_cast<const char*>(f->GetUserBuffer(CXTCPFlow::STREAM_DIR_RESP))) {
    const auto it = sslsessions.find(parked);
    if (it != sslsessions.end() && !it->second.empty())
      NotifyFlowAttribute(f, "TLS:O", it->second.data(), it->second.size());
    f->SetUserBuffer(CXTCPFlow::STREAM_DIR_RESP, nullptr);
  }
  if (sslrecordextraction)
    f->flags |= FLOWF_TLSREQDONE | FLOWF_TLSRESPDONE;
  else
    SwitchOff(f);
}

int CFilterTCPReass::WalkTLSHandshake(int dir, CXTCPFlow* f, const unsigned char* p, const unsigned char* end) {
  const uint32_t done = dir == CXTCPFlow::STREAM_DIR_RESP ? FLOWF_TLSRESPDONE : FLOWF_TLSREQDONE;
  while (end - p >= 4) {
    const unsigned char* messageEnd = p + 4 + Be24(p + 1);
    if (messageEnd > end) {
      if (sslrecordextraction) {
        f->flags |= done;
        return 1;
      }
      SwitchOff(f);
      return 0;
    }
    const unsigned char* body = p + 4;
    if (p[0] == 2) {
      // SSL 3.0 to TLS 1.2 only; TLS 1.3 says 3.3 here too.
      if (messageEnd - body < 35 || body[0] != 3 || body[1] > 3) {
        SwitchOff(f);
        return 0;
      }
      const unsigned idLength = body[34];
      const unsigned char* cipher = body + 35 + idLength;
      if (cipher + 2 > messageEnd) {
        SwitchOff(f);
        return 0;
      }
      if (idLength > 0) {
        const std::string key =
            MiscUtils::Bin2HexString(std::string(reinterpret_cast<const char*>(body + 35), idLength));
        if (sslsessions.emplace(key, std::string()).second) {
          sslkeys.push_back(key);
          // The flow record owns its user buffers (scalable allocator).
          if (auto* copy = static_cast<char*>(scalable_malloc(key.size() + 1))) {
            memcpy(copy, key.c_str(), key.size() + 1);
            f->SetUserBuffer(CXTCPFlow::STREAM_DIR_RESP, copy);
          }
          if (sslkeys.size() > kMaxSessions) {
            sslsessions.erase(sslkeys.front());
            sslkeys.pop_front();
          }
        }
      }
      char text[5];
      std::snprintf(text, sizeof text, "%02X%02X", cipher[0], cipher[1]);
      NotifyFlowAttribute(f, "TLS:CIPHER", text, 4);
    } else if (p[0] == 11) {
      return ProcessCertificates(dir, f, body, messageEnd);
    }
    p = messageEnd;
  }
  return 1;
}

int CFilterTCPReass::ProcessCertificates(int dir, CXTCPFlow* f, const unsigned char* p, const unsigned char* end) {
  if (end - p < 3) return 1;
  const unsigned char* listEnd = std::min(end, p + 3 + Be24(p));
  p += 3;
  std::string full, summary, pem, structured;
  std::vector<std::string> issuers;
  int depth = 0;
  auto pemBlock = [](const std::string& base64) {
    return "-----BEGIN CERTIFICATE-----\n" + base64 + "-----END CERTIFICATE-----\n";
  };
  while (listEnd - p >= 4) {
    const uint32_t length = Be24(p);
    if (3 + static_cast<int64_t>(length) > listEnd - p) {
      VELTLOG(WARN) << "Corrupted cert stack, invalid length ";
      SwitchOff(f);
      return 0;
    }
    const std::string der(reinterpret_cast<const char*>(p + 3), length);
    const std::string base64 = Base64Encode(der.data(), der.size());
    const std::string sha = SHA1Hex(der);
    const std::vector<std::string>& c = LookupCertificate(sha, der);
    full += "\nSHA1:" + sha + "\nNAME:" + c[2] + "\nCERT:\n" + c[0] + pemBlock(base64) + "\n---";
    summary += "\nSHA1:" + sha + "\nNAME:" + c[2] + "\n---";
    structured += "\n>>>HEADER\nDERSHA1^" + sha + '\x0F' + c[5];
    if (depth == 0) {
      pem += pemBlock(base64);
      if (!c[3].empty()) {
        NotifyFlowAttribute(f, "TLS:O", c[3].data(), c[3].size());
        if (auto* parked = static_cast<const char*>(f->GetUserBuffer(CXTCPFlow::STREAM_DIR_RESP))) {
          if (auto it = sslsessions.find(parked); it != sslsessions.end()) it->second = c[3];
          f->SetUserBuffer(CXTCPFlow::STREAM_DIR_RESP, nullptr);
        }
      }
    } else {
      if (fullcertchain) pem += pemBlock(base64);
      issuers.push_back(c[3]);
    }
    ++depth;
    p += 3 + length;
  }
  full += " chaindepth" + std::to_string(depth);
  structured += "CHAIN^chaindepth" + std::to_string(depth) + '\x0F';
  if (depth == 1) {
    full += "  SELF SIGNED ";
    structured += "FLAGS^SELF SIGNED\x0F";
  }
  if (issuers.empty()) {
    NotifyFlowAttribute(f, "TLS:CA:ROOT", "Self Signed", 11);
  } else {
    for (size_t i = 0; i < issuers.size(); ++i)
      NotifyFlowAttribute(f, i + 1 == issuers.size() ? "TLS:CA:ROOT" : "TLS:CA:INTER", issuers[i].data(),
                          issuers[i].size());
  }
  if (sslfts) f->AttachFlowProc(CXFlowProc::FP_FTS, new CXFlowProcFTS(kCertDocGroup, full, structured));
  if (sslcertlog) f->AttachFlowProc(CXFlowProc::FP_CERTLOG, new CXFlowProcCertLog(summary, pem));
  if (sslrecordextraction)
    f->flags |= dir == CXTCPFlow::STREAM_DIR_RESP ? FLOWF_TLSRESPDONE : FLOWF_TLSREQDONE;
  else
    SwitchOff(f);
  return 1;
}

const std::vector<std::string>& CFilterTCPReass::LookupCertificate(const std::string& sha, const std::string& der) {
  if (auto it = certcache.find(sha); it != certcache.end()) {
    Count(kX509Hits);
    return it->second;
  }
  Count(kX509Misses);
  if (certcache.size() >= kMaxCertificates) {
    auto victim = certcache.begin();
    std::advance(victim, std::uniform_int_distribution<size_t>(0, certcache.size() - 1)(evictrandom));
    certcache.erase(victim);
  }
  const X509Decoder c(der);
  auto& entry = certcache[sha];
  entry = {c.m_printout, c.m_commonName, c.m_subjectLine, c.m_organisation, c.m_lineCommonName, c.m_summary};
  certcacheSize = certcache.size();
  return entry;
}

void CFilterTCPReass::HandleFTP(int dir, CXTCPFlow* f) {
  // Looked at from the first complete line on: a lone "227" reply is shorter than 50 bytes, and the server
  // says nothing more until the client has connected.
  const uint64_t n = f->GetContiguousBytes(dir);
  if (n == 0) return;
  std::string bytes(n, '\0');
  bytes.resize(f->CopyContiguous(dir, bytes.data(), n));
  // A reply still arriving stays buffered until its line end.
  uint64_t lines;
  const uint64_t take = FtpReplyLines(bytes.data(), bytes.size(), kickoffbytes, lines);
  // The reply's words differ between servers ("Entering Passive Mode", "Entering passive mode"): as FTP
  // clients do, the endpoint is read from the six numbers in parentheses on the reply's line.
  char key[64];
  uint16_t port;
  int h[4];
  if (lines > 0 && ParsePassiveReply(bytes.data(), lines, key, port, h)) {
    VELTLOG(DEBUG) << "FTP waiting " << h[0] << '.' << h[1] << '.' << h[2] << '.' << h[3] << " P=" << port
                   << " K=" << key;
    ftpwaiting->Announce(key, port, kFilterHash);
  }
  if (take > 0) f->Consume(dir, take);
}

void CFilterTCPReass::ReadAheadFTP(const CXDatagram& d, const unsigned char* ip, const unsigned char* tcp,
                                   uint32_t length, uint32_t owner) {
  const unsigned char* payload = tcp + (tcp[12] >> 4) * 4u;
  // Bytes the capture cut off its owner does not read either: the reader then meets a gap.
  if (payload + length > d.m_packet + d.m_captureLength) length = 0;
  ftpahead->Segment(ip, tcp, payload, length, owner, slabcount, *ftpwaiting);
}

}  // namespace veltor::packetpipe
