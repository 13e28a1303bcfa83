/*
 * Expands the shared identifier list into a constant table of names and addresses, returned as a
 * span.
 */
#include "engine/pluginhost/SdkIds.h"

#include "sdk/VeltorIds.h"

namespace veltor::sdk {

namespace {

#define VELTOR_SDK_ID_ENTRY(name, ...) {#name, &name},
constexpr SdkIdEntry kTable[] = {VELTOR_SDK_IDS(VELTOR_SDK_ID_ENTRY)};
#undef VELTOR_SDK_ID_ENTRY

}  // namespace

std::span<const SdkIdEntry> SdkIdTable() { return kTable; }

}  // namespace veltor::sdk
