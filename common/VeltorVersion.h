#pragma once
// The release of veltor, one number for the probe and the hub alike: what --version, the log banners, the
// shells and the agents' context listings show. A stored file's schema carries its own version (the
// configuration store's and the flush daemon's version rows), which this number never replaces.

inline constexpr int VELTOR_VERSION_MAJOR = 8;
inline constexpr int VELTOR_VERSION_MINOR = 0;
inline constexpr int VELTOR_VERSION_BUILD = 3434;
inline constexpr const char* VELTOR_VERSION_TEXT = "8.0.3434";
