#pragma once
// CPU time for the benchmarks: what a run cost whatever share of the machine it got.

#include <sys/resource.h>

namespace veltor::bench {

// CPU seconds of every thread of the process, finished ones included.
inline double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace veltor::bench
