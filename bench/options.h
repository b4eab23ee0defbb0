#pragma once
// Command-line options of the benchmark drivers: "--name value" pairs and a
// few flags. Each driver reads the ones it needs.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"

namespace artshow::bench {

struct Options {
  std::string addr = "127.0.0.1:20000";  // load: the server
  std::string conf = "conf/conf.ini";    // direct: database settings
  std::string method;                    // a Workload label
  int concurrency = 32;
  int channels = 4;
  double warmup = 2;
  double seconds = 10;
  long packages = 10'000;
  std::string tag = "bench";  // keeps created names apart between runs
  std::string emit_body;      // load: write the framed request of call 0 here and stop
  std::string emit_json;      // load: write the request of call 0 as JSON here and stop
  std::string tls_ca;         // load: call over TLS, trusting this CA (the server's name: localhost)
  long server_pid = 0;
  long db_pid = 0;       // the database server, for CPU per call
  bool growth = false;   // direct: time each statement of the listings
  bool explain = false;  // direct, with --growth: print the query plans
  int repeat = 5;        // direct, with --growth: calls per listing
};

inline Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--growth") {
      o.growth = true;
      continue;
    }
    if (name == "--explain") {
      o.explain = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("missing value after " + std::string(name));
    const std::string value = argv[++i];
    char* end = nullptr;
    auto number = [&]() -> Result<double> {
      const double v = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0') return Fail("not a number after " + std::string(name) + ": " + value);
      return v;
    };
    if (name == "--addr") {
      o.addr = value;
    } else if (name == "--conf") {
      o.conf = value;
    } else if (name == "--method") {
      o.method = value;
    } else if (name == "--tag") {
      o.tag = value;
    } else if (name == "--emit-body") {
      o.emit_body = value;
    } else if (name == "--emit-json") {
      o.emit_json = value;
    } else if (name == "--tls-ca") {
      o.tls_ca = value;
    } else {
      auto v = number();
      if (!v) return Fail(v.error());
      if (name == "--concurrency") {
        o.concurrency = static_cast<int>(*v);
      } else if (name == "--channels") {
        o.channels = static_cast<int>(*v);
      } else if (name == "--warmup") {
        o.warmup = *v;
      } else if (name == "--seconds") {
        o.seconds = *v;
      } else if (name == "--packages") {
        o.packages = static_cast<long>(*v);
      } else if (name == "--server-pid") {
        o.server_pid = static_cast<long>(*v);
      } else if (name == "--db-pid") {
        o.db_pid = static_cast<long>(*v);
      } else if (name == "--repeat") {
        o.repeat = static_cast<int>(*v);
      } else {
        return Fail("unknown option " + std::string(name));
      }
    }
  }
  if (o.concurrency < 1 || o.channels < 1 || o.seconds <= 0 || o.warmup < 0 || o.packages < 1 || o.repeat < 1) {
    return Fail("--concurrency, --channels, --packages and --repeat must be at least 1, --seconds above 0");
  }
  if (!o.growth && o.method.empty()) return Fail("--method is required");
  return o;
}

}  // namespace artshow::bench
