#include <cstdio>

#include "platform/spare_processors.h"

namespace tavrio::platform {

Result<CpuTimes> ReadCpuTimes() {
  // The first line of /proc/stat: "cpu" and the times of all processors in
  // clock ticks: user nice system idle iowait irq softirq steal (guest time
  // is already counted in user and nice).
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return Error("cannot open /proc/stat");
  unsigned long long v[8] = {};
  const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                              &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (got < 4) return Error("unexpected /proc/stat");
  CpuTimes t;
  t.idle = v[3] + v[4];
  for (unsigned long long x : v) t.total += x;
  return t;
}

}  // namespace tavrio::platform
