#pragma once
// The shared identifiers, one exported 16-byte constant per name of VeltorIdTable.h. Every library that
// uses them defines its own copy once, through VeltorIdDefinitions.h (plug-ins get it with
// VeltorPluginMain.h; the engine's copy is in engine/pluginhost).

#include "sdk/KovaBase.h"
#include "sdk/VeltorIdTable.h"

#define VELTOR_SDK_DECLARE_ID(name, ...) extern "C" VELTOR_SDK_EXPORT const IID name;
VELTOR_SDK_IDS(VELTOR_SDK_DECLARE_ID)
#undef VELTOR_SDK_DECLARE_ID
