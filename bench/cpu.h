#pragma once
// CPU time of processes from /proc, to split the cost of a call between the
// database server, the service and the caller.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace artshow::bench {

// User plus system CPU seconds that process `pid` (0: this process) has
// used so far; -1 when unreadable.
inline double CpuSeconds(long pid) {
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/stat" : std::string("/proc/self/stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks; the fields after it start
  // behind its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the processes a run watches, at one moment.
struct CpuSample {
  double self = 0;
  double server = -1;
  double db = -1;

  static CpuSample Take(long server_pid, long db_pid) {
    CpuSample s;
    s.self = CpuSeconds(0);
    if (server_pid > 0) s.server = CpuSeconds(server_pid);
    if (db_pid > 0) s.db = CpuSeconds(db_pid);
    return s;
  }
};

// Microseconds of CPU per call between two samples, "-" when unknown.
inline std::string PerCall(double before, double after, std::uint64_t calls) {
  if (before < 0 || after < 0 || calls == 0) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.0f", (after - before) * 1e6 / static_cast<double>(calls));
  return out;
}

}  // namespace artshow::bench
