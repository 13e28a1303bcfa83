#include "engine/generators/GeneratorSupport.h"

#include "common/KeyTexts.h"
#include "engine/pluginhost/Datagram.h"

namespace veltor::generators {

timeval TimeOf(const CXDatagram& datagram) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(datagram.m_seconds);
  tv.tv_usec = static_cast<suseconds_t>(datagram.m_microseconds);
  return tv;
}

bool ParseGuid(const std::string& text, GUID& out) { return MiscUtils::ParseGUIDString(text, out); }

}  // namespace veltor::generators
