#pragma once
// Peak resident memory of another process, for the memory benchmarks that
// drive the real server (Linux /proc).

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qv::bench {

// The process's peak resident set (VmHWM) in bytes; 0 when it cannot be read.
inline double peak_rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib * 1024.0;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return 0;
}

// Resets the process's peak to its present resident set (Linux 4.0 and
// later, as root or the owner), so that a setup call larger than the
// measured one does not hide it; false when that is not possible.
inline bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace qv::bench
