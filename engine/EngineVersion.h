#pragma once
// The probe engine's name beside the release (common/VeltorVersion.h), as --version, the log banner and the
// engine factory's errors show them.

#include "common/VeltorVersion.h"

inline constexpr const char* VELTOR_PRODUCT_NAME = "Veltor";
