#pragma once
// Release of the hub daemons (veltor_flushd, veltor_vrpd), as --version and their log banners show it.

inline constexpr int HUB_VERSION_MAJOR = 8;
inline constexpr int HUB_VERSION_MINOR = 0;
inline constexpr int HUB_VERSION_BUILD = 3328;
