// libflowdecoders: the flow-export protocol handlers, the NetFlow and sFlow meters and the NetFlow groups.
#include <cstdarg>
#include <cstdio>

#include "plugins/flowdecoders/FlowGroups.h"
#include "plugins/flowdecoders/FlowHandlers.h"
#include "plugins/flowdecoders/NetflowMeter.h"
#include "plugins/flowdecoders/SFlowMeter.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[FLOWDECODERS] ";
}

using namespace veltor::plugins;

// In the library's registration order; a component that cannot register is left out and the others still
// load.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPINetflowMeter>(CLSID_PI_NETFLOWMETER);
  package.RegisterComponent<CPINetflow>(CLSID_PI_NETFLOW);
  package.RegisterComponent<CPICGNetflowGen>(CLSID_PI_NETFLOWGEN);
  package.RegisterComponent<CPICGNetflowIntf>(CLSID_PI_NETFLOWINTF);
  package.RegisterComponent<CPISFlowMeter>(CLSID_PI_SFLOWMETER);
  package.RegisterComponent<CPISFlow>(CLSID_PI_SFLOW);
  return KOVA_S_OK;
}

// Formatting shims for code written against a Windows-style C library: bounded, always terminated.
extern "C" VELTOR_SDK_EXPORT int _stprintf_s(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

extern "C" VELTOR_SDK_EXPORT int sprintf_s(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

extern "C" VELTOR_SDK_EXPORT int _stscanf_s(const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsscanf(text, format, args);
  va_end(args);
  return n;
}
