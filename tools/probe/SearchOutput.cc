#include "tools/probe/SearchOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/FileUtils.h"
#include "common/PrintErrno.h"
#include "common/VeltLogger.h"
#include "tools/probe/StreamSearch.h"

namespace veltor::packetpipe {

std::string FormatSearchLine(uint32_t seconds, std::string_view key, std::string_view context) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = std::to_string(seconds);
  line.reserve(line.size() + key.size() + context.size() * 4 + 3);
  line += ' ';
  line += key;
  line += ' ';
  for (const char c : context) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E) {
      line += c;
    } else {
      line += "\\x";
      line += kHex[b >> 4];
      line += kHex[b & 0xF];
    }
  }
  line += '\n';
  return line;
}

CFilterSearchOutput::CFilterSearchOutput(const std::string& path) : CPacketFilter(serial_in_order), m_path(path) {
  // Serial in order alone lets a slab overtake another in the group; the lines follow the search's order.
  keep_take_order();
  // Private, as the DPI tool's packets are: the lines carry bytes of the traffic.
  std::string why;
  const int fd = MiscUtils::OpenOutputFile(path, true, 0600, why);
  if (fd >= 0) m_file = fdopen(fd, "w");
  if (!m_file) {
    if (fd >= 0) {
      why = CPrintErrno(errno).text();
      close(fd);
    }
    throw std::domain_error("Error opening output file " + path + ": " + why);
  }
}

bool CFilterSearchOutput::Finish() {
  if (!m_file) return !Failed();
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  if (!closed && m_failure.empty()) m_failure = "cannot write " + m_path + ": " + CPrintErrno(errno).text();
  return !Failed();
}

CFilterSearchOutput::~CFilterSearchOutput() {
  VELTLOG(DEBUG) << "FilterSearchOutput[Stats] " << 0;
  Finish();
}

CPipeContext* CFilterSearchOutput::Process(CPipeContext& slab) {
  CGrepMatchList* matches = CGrepMatchList::Of(slab);
  if (!matches) return &slab;
  const size_t n = matches->Count();
  for (size_t i = 0; i < n; ++i) {
    const GrepMatch& m = matches->At(i);
    m_line = FormatSearchLine(static_cast<uint32_t>(m.seconds), m.key, m.context);
    if (Failed()) continue;
    if (std::fwrite(m_line.data(), 1, m_line.size(), m_file) != m_line.size() || std::fflush(m_file) != 0) {
      const int err = errno;
      VELTLOG(ERROR) << "FilterSearchOutput : write to the output file failed: " << CPrintErrno(err).text();
      m_failure = "cannot write " + m_path + ": " + CPrintErrno(err).text();
    }
  }
  matches->Clear();
  return &slab;
}

}  // namespace veltor::packetpipe
