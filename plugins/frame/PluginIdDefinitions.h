#pragma once
// Defines the exported component identifiers of PluginIds.h. Include it in exactly one source file of the
// library that exports them, or of a program that names them without linking that library.

#include "plugins/frame/PluginIds.h"

namespace veltor::plugins {

#define VELTOR_PLUGINS_DEFINE_CLSID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  extern "C" VELTOR_SDK_EXPORT const IID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
VELTOR_FLOWDECODERS_CLSIDS(VELTOR_PLUGINS_DEFINE_CLSID)
#undef VELTOR_PLUGINS_DEFINE_CLSID

}  // namespace veltor::plugins
