#pragma once
// Defines the shared identifiers. Include it in exactly one source file of a library (or the engine).

#include "sdk/VeltorIds.h"

#define VELTOR_SDK_DEFINE_ID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  extern "C" VELTOR_SDK_EXPORT const IID name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
VELTOR_SDK_IDS(VELTOR_SDK_DEFINE_ID)
#undef VELTOR_SDK_DEFINE_ID
