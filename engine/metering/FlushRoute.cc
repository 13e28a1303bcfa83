#include "engine/metering/FlushRoute.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/VeltLogger.h"

bool SFlushRoute::SetNextDue(const timeval& now, int seconds) {
  if (seconds < 1) {
    VELTLOG(ERROR) << "[CGFLUSH] a route of level " << level << " has a bucket length of " << seconds
                   << " s and cannot be scheduled";
    return false;
  }
  const auto t = static_cast<uint64_t>(static_cast<uint32_t>(now.tv_sec));
  const auto length = static_cast<uint64_t>(seconds);
  dueSecs = static_cast<uint32_t>(std::min<uint64_t>(length * (t / length + 1), UINT32_MAX));
  dueUsecs = 0;
  return true;
}

bool SFlushRoute::IsDue(const timeval& now) const {
  return dueSecs < now.tv_sec || (dueSecs == now.tv_sec && dueUsecs <= now.tv_usec);
}

void CFlushRoutes::Add(int level, uint32_t flags) {
  SFlushRoute& route = m_routes.emplace_back();
  route.level = level;
  route.flags = flags;
}

SFlushRoute& CFlushRoutes::At(size_t route) {
  if (route >= m_routes.size())
    throw std::out_of_range("flush route " + std::to_string(route) + " of " + std::to_string(m_routes.size()));
  return m_routes[route];
}

void CFlushRoutes::SetTopBottom(size_t route, int meter, int top, int bottom) {
  SFlushRoute& r = At(route);
  if (meter < 0 || meter >= SFlushRoute::kMeters)
    throw std::out_of_range("flush route meter " + std::to_string(meter) + " outside 0-31");
  r.topCounts[meter] = top;
  r.bottomCounts[meter] = bottom;
}

void CFlushRoutes::SetFlags(size_t route, uint32_t bits) { At(route).flags |= bits; }

void CFlushRoutes::ClearFlags(size_t route, uint32_t bits) { At(route).flags &= ~bits; }
