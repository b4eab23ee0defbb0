// artshow-bench-faults: loads a running ArtShow server with calls of a short
// deadline while bench/run --faults makes the database misbehave, and writes
// what happened, one event a line, for the script to judge:
//
//   artshow-bench-faults --addr 127.0.0.1:20027 --conf conf/conf.ini
//       [--concurrency 32] [--seconds 40] [--deadline-ms 1000] [--creates N]
//       [--mix creates|mixed] [--tag T] [--server-pid PID]
//
//   call <start_ms> <end_ms> <method> <grpc code> <name>   one per call
//   seen <name> <ms>             when a created package first became visible
//   health <ms> <SERVING|NOT_SERVING|UNREACHABLE>          at each change
//   rss <ms> <kB>                the server's resident memory, each second
//
// Times are wall-clock milliseconds. Creations are named "<tag>-<n>" so that a
// reader can tell them apart; a reader on its own connection looks for new
// ones every 50 ms. With --creates N at most N creations are made, and with
// the mixed load every other call is a read (ShowList, QueryShowStatus).
#include <INIReader.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <future>
#include <sstream>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "db/init.h"
#include "db/pool.h"
#include "pb/artshow.grpc.pb.h"

namespace {

using Stub = ::ArtShow::ArtShow::Stub;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string addr = "127.0.0.1:20000";
  std::string conf = "conf/conf.ini";
  int concurrency = 32;
  double seconds = 40;
  int deadline_ms = 1000;
  long creates = -1;  // no limit
  bool mixed = false;
  std::string tag = "fault";
  long server_pid = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--addr") o.addr = value;
    else if (name == "--conf") o.conf = value;
    else if (name == "--concurrency") o.concurrency = std::stoi(value);
    else if (name == "--seconds") o.seconds = std::stod(value);
    else if (name == "--deadline-ms") o.deadline_ms = std::stoi(value);
    else if (name == "--creates") o.creates = std::stol(value);
    else if (name == "--mix") o.mixed = value == "mixed";
    else if (name == "--tag") o.tag = value;
    else if (name == "--server-pid") o.server_pid = std::stol(value);
    else {
      std::cerr << "artshow-bench-faults: unknown option " << name << "\n";
      std::exit(2);
    }
  }
  return o;
}

// grpc.health.v1.Health/Check of "": the message is small enough to write by
// hand (an empty request; field 1, the status enum, in the reply).
std::string HealthState(grpc::GenericStub& stub) {
  grpc::Slice empty("", 0);
  grpc::ByteBuffer in(&empty, 1), out;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  if (!done.get_future().get().ok()) return "UNREACHABLE";
  grpc::Slice flat;
  if (out.Length() == 0 || !out.DumpToSingleSlice(&flat).ok()) return "UNKNOWN";
  const std::string reply(reinterpret_cast<const char*>(flat.begin()), flat.size());
  return reply == std::string("\x08\x01", 2) ? "SERVING" : "NOT_SERVING";
}

long RssKb(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Output {
 public:
  template <class... Parts>
  void Line(const Parts&... parts) {
    std::lock_guard lock(mu_);
    ((std::cout << parts << ' '), ...);
    std::cout << '\n';
  }

 private:
  std::mutex mu_;
};

::ArtShow::SaveShowReq Creation(const std::string& name) {
  ::ArtShow::SaveShowReq req;
  req.set_showname(name);
  req.set_artistname("fault artist");
  req.set_artistuid("fault-artist-" + name.substr(name.size() - 1));  // a few artists
  req.set_createtime("2024-03-01 10:00:00");
  req.set_showseq("T");
  req.set_price(10000);
  req.set_ruler(10);
  for (int i = 0; i < 10; ++i) {
    auto* a = req.add_artwork();
    a->set_artworkuid(name + "-w" + std::to_string(i));
    a->set_artworkname("work");
    a->set_ruler(1);
  }
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  const Options o = Parse(argc, argv);
  Output out;
  std::atomic<bool> stop{false};
  std::atomic<long> next{0};
  const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(o.seconds));

  std::vector<std::thread> threads;
  for (int c = 0; c < o.concurrency; ++c) {
    threads.emplace_back([&, c] {
      // A channel per few callers, as several client processes would have.
      auto channel = grpc::CreateChannel(o.addr, grpc::InsecureChannelCredentials());
      auto stub = ::ArtShow::ArtShow::NewStub(channel);
      std::string last_created;
      for (long turn = 0; steady_clock::now() < until; ++turn) {
        grpc::ClientContext context;
        context.set_deadline(system_clock::now() + milliseconds(o.deadline_ms));
        const std::int64_t start = NowMs();
        grpc::Status status;
        std::string method, name = "-";
        if (o.mixed && (turn + c) % 2 == 1) {
          if (!last_created.empty() && turn % 4 == 1) {
            method = "QueryShowStatus";
            ::ArtShow::ShowStatusReq req;
            req.add_showuid(last_created);
            ::ArtShow::ShowStatusRes res;
            status = stub->QueryShowStatus(&context, req, &res);
          } else {
            method = "ShowList";
            ::ArtShow::ShowListReq req;
            req.set_page(1);
            req.set_pagesize(10);
            ::ArtShow::ShowListRes res;
            status = stub->ShowList(&context, req, &res);
          }
        } else {
          const long n = next.fetch_add(1);
          if (o.creates >= 0 && n >= o.creates) {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
          }
          method = "CreateShow";
          name = o.tag + "-" + std::to_string(n);
          ::ArtShow::SaveShowRes res;
          status = stub->CreateShow(&context, Creation(name), &res);
          if (status.ok()) last_created = res.showuid();
        }
        out.Line("call", start, NowMs(), method, static_cast<int>(status.error_code()), name);
      }
    });
  }

  // The reader: new packages of this run, as soon as they are visible.
  std::thread reader([&] {
    INIReader ini(o.conf);
    std::ostringstream sink;
    artshow::db::StatementLog log(artshow::db::RunMode::kTest, sink);
    artshow::db::Pool pool(artshow::db::ToConnectParams(artshow::db::LoadMysqlData(ini)), {}, log);
    std::int64_t after = 0;
    std::unordered_set<std::string> seen;
    while (!stop) {
      auto rows = pool.Query("SELECT id, show_name FROM art_show WHERE id > ? AND show_name LIKE ? ORDER BY id",
                             {after, o.tag + "-%"}, artshow::db::Deadline::In(milliseconds(500)));
      if (rows) {
        for (std::size_t r = 0; r < rows->RowCount(); ++r) {
          after = std::max(after, artshow::db::ToInt64(rows->At(r, 0)));
          const std::string name = artshow::db::ToText(rows->At(r, 1));
          if (seen.insert(name).second) out.Line("seen", name, NowMs());
        }
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });

  // Health as a load balancer sees it, and the server's memory.
  std::thread watcher([&] {
    auto channel = grpc::CreateChannel(o.addr, grpc::InsecureChannelCredentials());
    grpc::GenericStub health(channel);
    std::string state;
    std::int64_t last_rss = 0;
    while (!stop) {
      const std::string now_state = HealthState(health);
      if (now_state != state) out.Line("health", NowMs(), now_state);
      state = now_state;
      if (o.server_pid > 0 && NowMs() - last_rss >= 1000) {
        last_rss = NowMs();
        out.Line("rss", last_rss, RssKb(o.server_pid));
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(seconds(2));  // late commits still show up
  stop = true;
  reader.join();
  watcher.join();
  return 0;
}
