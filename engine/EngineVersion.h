#pragma once
// Release of the probe engine, as --version, the log banner and the engine factory's errors show it.

inline constexpr int VELTOR_VERSION_MAJOR = 8;
inline constexpr int VELTOR_VERSION_MINOR = 0;
inline constexpr int VELTOR_VERSION_BUILD = 3434;
inline constexpr const char* VELTOR_PRODUCT_NAME = "Veltor";
