// artshow-bench-load: drives one method of a running ArtShow server with a
// fixed number of calls in flight, spread over a few channels, on gRPC's
// asynchronous API (a completion queue and a thread per channel). After a
// warm-up it counts the calls that complete within a fixed time and records
// their latencies; then it prints one result line.
//
//   artshow-bench-load --addr 127.0.0.1:20000 --method ShowList
//       [--concurrency 32] [--channels 4] [--warmup 2] [--seconds 10]
//       [--packages 10000] [--tag T] [--server-pid PID]
//   artshow-bench-load --method QueryShowStatus --emit-body FILE
//
// --tls-ca FILE calls over TLS, trusting that CA for a server named localhost.
// --emit-body writes the framed request body of the method's first call to
// FILE, for a generator that sends one body over and over (h2load);
// --emit-json FILE the same request as JSON, for Triple's HTTP/1.1 access.
// With --server-pid the server's peak resident memory is reset before the
// warm-up (Linux /proc/PID/clear_refs) and read after the run, so the figure
// is the peak of this method's load. The result line is "key=value" pairs:
//   mode=service method=M concurrency=C calls=N seconds=S rate=R p50_ms= p99_ms=
//   max_ms= ok= failed= unimplemented= hwm_kb= rss_kb= cpu_us_server= cpu_us_client=
//   cpu_us_db= issued= [beyond_distinct=] [threads_max= ctxsw_per_call=] [error="..."]
// issued counts every call made, warm-up included; beyond_distinct, for a
// method whose calls each consume a seeded row (DelShow), the calls that
// repeated an earlier one because the rows ran out.
// threads_max is the most threads the server had during the timed part and
// ctxsw_per_call its context switches (voluntary and not, of all its
// threads) per call then.
// The cpu_us figures are CPU microseconds per call of the server, of this
// generator and (with --db-pid) of the database server during the timed part.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "cpu.h"
#include "histogram.h"
#include "host/dispatch.h"
#include "options.h"
#include "workload.h"

namespace artshow::bench {
namespace {

using Clock = std::chrono::steady_clock;

enum Phase : int { kWarmup, kMeasure, kStop };

struct Shared {
  const Workload* workload = nullptr;
  DataSet data;
  std::string tag;
  std::string path;  // "/ArtShow.ArtShow/Method"
  const google::protobuf::Message* reply_prototype = nullptr;

  std::atomic<std::uint64_t> next_call{0};
  std::atomic<int> phase{kWarmup};
  Clock::time_point measure_start;
  Clock::time_point measure_end;

  std::mutex mu;
  std::string first_error;     // guarded by mu
  std::string reply_problem;   // guarded by mu
  bool reply_checked = false;  // guarded by mu
};

// One call in flight at a time on one completion queue; the next call
// starts when the previous one completes.
class Slot {
 public:
  Slot(Shared& shared, grpc::GenericStub& stub, grpc::CompletionQueue& cq) : shared_(shared), stub_(stub), cq_(cq) {}

  void Start() {
    const std::uint64_t call = shared_.next_call.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<google::protobuf::Message> request = shared_.workload->make(shared_.data, call, shared_.tag);
    std::string wire;
    request->SerializeToString(&wire);
    grpc::Slice slice(wire);
    request_ = grpc::ByteBuffer(&slice, 1);
    reply_.Clear();
    status_ = grpc::Status();
    context_ = std::make_unique<grpc::ClientContext>();
    context_->set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    started_ = Clock::now();
    reader_ = stub_.PrepareUnaryCall(context_.get(), shared_.path, request_, &cq_);
    reader_->StartCall();
    reader_->Finish(&reply_, &status_, this);
  }

  // Called on the queue's thread when the call has completed. Returns false
  // once the run is over and no further call was started.
  bool Done() {
    const auto now = Clock::now();
    const int phase = shared_.phase.load(std::memory_order_acquire);
    if (status_.ok()) CheckReplyOnce();
    if ((phase == kMeasure || (phase == kStop && now <= shared_.measure_end)) && now >= shared_.measure_start) {
      latencies_.Record(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count()));
      if (status_.ok()) {
        ++ok_;
      } else if (status_.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        ++unimplemented_;
      } else {
        ++failed_;
      }
    }
    if (!status_.ok()) {
      std::lock_guard lock(shared_.mu);
      if (shared_.first_error.empty()) {
        shared_.first_error = fmt::format("{} {}", static_cast<int>(status_.error_code()), status_.error_message());
      }
    }
    if (phase == kStop) return false;
    Start();
    return true;
  }

  const Histogram& latencies() const { return latencies_; }
  std::uint64_t ok() const { return ok_; }
  std::uint64_t failed() const { return failed_; }
  std::uint64_t unimplemented() const { return unimplemented_; }

 private:
  // The first successful reply is decoded once, to be sure the server sent
  // the reply type and not merely bytes.
  void CheckReplyOnce() {
    {
      std::lock_guard lock(shared_.mu);
      if (shared_.reply_checked) return;
      shared_.reply_checked = true;
    }
    grpc::Slice slice;
    std::string problem;
    if (reply_.Length() > 0 && !reply_.DumpToSingleSlice(&slice).ok()) problem = "reply unreadable";
    std::unique_ptr<google::protobuf::Message> reply(shared_.reply_prototype->New());
    if (problem.empty() && !reply->ParseFromArray(slice.begin(), static_cast<int>(slice.size()))) {
      problem = "reply does not decode as " + reply->GetTypeName();
    }
    std::lock_guard lock(shared_.mu);
    shared_.reply_problem = problem;
  }

  Shared& shared_;
  grpc::GenericStub& stub_;
  grpc::CompletionQueue& cq_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  grpc::Status status_;
  Clock::time_point started_;
  Histogram latencies_;
  std::uint64_t ok_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t unimplemented_ = 0;
};

// VmHWM and VmRSS of a process, in kB; -1 when unreadable.
std::pair<long, long> Memory(long pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  long hwm = -1;
  long rss = -1;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) hwm = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmRSS:")) rss = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return {hwm, rss};
}

// Threads and context switches (voluntary and not) of a process so far,
// the switches summed over its threads (the process's own status file counts
// only its first thread's); -1 when unreadable.
struct Scheduling {
  long threads = -1;
  long switches = -1;
};
Scheduling ReadScheduling(long pid) {
  Scheduling out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      long* into = nullptr;
      std::size_t skip = 0;
      if (line.starts_with("voluntary_ctxt_switches:")) {
        skip = 24;
      } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        skip = 27;
      } else {
        continue;
      }
      into = &out.switches;
      if (*into < 0) *into = 0;
      *into += std::strtol(line.c_str() + skip, nullptr, 10);
    }
    out.threads = out.threads < 0 ? 1 : out.threads + 1;
  }
  return out;
}

void ResetPeak(long pid) {
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
  clear << "5" << std::flush;
}

std::string Quoted(std::string text) {
  for (char& c : text) {
    if (c == '"' || c == '\n') c = '\'';
  }
  return "\"" + text + "\"";
}

int Run(const Options& options) {
  Shared shared;
  shared.workload = FindWorkload(options.method);
  if (shared.workload == nullptr) {
    std::cerr << "artshow-bench-load: unknown method " << options.method << "\n";
    return 2;
  }
  shared.data.packages = options.packages;
  shared.tag = options.tag;
  if (!options.emit_body.empty()) {
    // The body of a gRPC request as another client (h2load) sends it: the
    // 5-byte frame header (not compressed, big-endian length), then the message.
    const std::string message = shared.workload->make(shared.data, 0, shared.tag)->SerializeAsString();
    std::string body(5, '\0');
    for (int i = 0; i < 4; ++i) body[1 + i] = static_cast<char>((message.size() >> (8 * (3 - i))) & 0xff);
    std::ofstream(options.emit_body, std::ios::binary) << body << message;
    return 0;
  }
  if (!options.emit_json.empty()) {
    // The same request as Triple's HTTP/1.1 access takes it.
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(*shared.workload->make(shared.data, 0, shared.tag), &json).ok()) {
      std::cerr << "artshow-bench-load: the request cannot be written as JSON\n";
      return 2;
    }
    std::ofstream(options.emit_json, std::ios::binary) << json;
    return 0;
  }
  shared.path = fmt::format("/ArtShow.ArtShow/{}", shared.workload->rpc);
  const host::MethodEntry* entry = host::FindMethod(shared.workload->rpc);
  const auto* reply_type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(entry->reply_type));
  shared.reply_prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(reply_type);

  // Separate connections: channels with the same target and arguments would
  // otherwise share one subchannel.
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (!options.tls_ca.empty()) {
    std::ifstream in(options.tls_ca);
    std::stringstream ca;
    ca << in.rdbuf();
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca.str();
    credentials = grpc::SslCredentials(tls);
  }
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < options.channels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetString("artshow.bench.channel", std::to_string(i));
    args.SetMaxReceiveMessageSize(-1);
    if (!options.tls_ca.empty()) args.SetSslTargetNameOverride("localhost");
    auto channel = grpc::CreateCustomChannel(options.addr, credentials, args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::cerr << "artshow-bench-load: cannot connect to " << options.addr << "\n";
      return 1;
    }
    stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
  }

  if (options.server_pid > 0) ResetPeak(options.server_pid);

  // One completion queue with one thread per channel; a queue's thread
  // handles the completions of the channel's calls and starts the next ones.
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  for (int i = 0; i < options.channels; ++i) queues.push_back(std::make_unique<grpc::CompletionQueue>());
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<int> slots_per_queue(static_cast<std::size_t>(options.channels), 0);
  for (int i = 0; i < options.concurrency; ++i) {
    const auto c = static_cast<std::size_t>(i % options.channels);
    slots.push_back(std::make_unique<Slot>(shared, *stubs[c], *queues[c]));
    ++slots_per_queue[c];
  }
  shared.measure_start = Clock::now() + std::chrono::milliseconds(static_cast<long>(options.warmup * 1000));
  shared.measure_end = shared.measure_start + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
  for (auto& slot : slots) slot->Start();
  std::vector<std::thread> pollers;
  for (std::size_t c = 0; c < queues.size(); ++c) {
    pollers.emplace_back([&queue = *queues[c], open = slots_per_queue[c]]() mutable {
      void* tag = nullptr;
      bool ok = false;
      while (open > 0 && queue.Next(&tag, &ok)) {
        if (!static_cast<Slot*>(tag)->Done()) --open;
      }
    });
  }

  std::this_thread::sleep_until(shared.measure_start);
  shared.phase.store(kMeasure, std::memory_order_release);
  const CpuSample cpu_start = CpuSample::Take(options.server_pid, options.db_pid);
  const Scheduling sched_start = options.server_pid > 0 ? ReadScheduling(options.server_pid) : Scheduling{};
  // The server's thread count is sampled through the timed part; its
  // context switches are counted over it (a process's figures in
  // /proc/PID/status add up those of all its threads).
  long threads_max = sched_start.threads;
  while (Clock::now() < shared.measure_end) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), shared.measure_end - Clock::now()));
    if (options.server_pid > 0) threads_max = std::max(threads_max, ReadScheduling(options.server_pid).threads);
  }
  shared.phase.store(kStop, std::memory_order_release);
  const CpuSample cpu_end = CpuSample::Take(options.server_pid, options.db_pid);
  const Scheduling sched_end = options.server_pid > 0 ? ReadScheduling(options.server_pid) : Scheduling{};
  for (auto& poller : pollers) poller.join();
  for (auto& queue : queues) {
    queue->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) {
    }
  }
  const double seconds = std::chrono::duration<double>(shared.measure_end - shared.measure_start).count();

  Histogram all;
  std::uint64_t ok = 0, failed = 0, unimplemented = 0;
  for (const auto& slot : slots) {
    all.Merge(slot->latencies());
    ok += slot->ok();
    failed += slot->failed();
    unimplemented += slot->unimplemented();
  }
  const auto [hwm, rss] = options.server_pid > 0 ? Memory(options.server_pid) : std::pair<long, long>{-1, -1};

  std::string line = fmt::format(
      "mode=service method={} concurrency={} calls={} seconds={:.2f} rate={:.1f} p50_ms={:.3f} p99_ms={:.3f} "
      "max_ms={:.3f} ok={} failed={} unimplemented={} hwm_kb={} rss_kb={} cpu_us_server={} cpu_us_client={} "
      "cpu_us_db={}",
      options.method, options.concurrency, all.Count(), seconds, static_cast<double>(ok) / seconds,
      all.Quantile(0.50) / 1000, all.Quantile(0.99) / 1000, static_cast<double>(all.Max()) / 1000, ok, failed,
      unimplemented, hwm, rss, PerCall(cpu_start.server, cpu_end.server, all.Count()),
      PerCall(cpu_start.self, cpu_end.self, all.Count()), PerCall(cpu_start.db, cpu_end.db, all.Count()));
  const std::uint64_t issued = shared.next_call.load();
  line += fmt::format(" issued={}", issued);
  if (const std::uint64_t beyond = CallsBeyondDistinct(*shared.workload, shared.data, issued); beyond > 0) {
    line += fmt::format(" beyond_distinct={}", beyond);
  }
  if (sched_start.switches >= 0 && sched_end.switches >= 0 && all.Count() > 0) {
    line +=
        fmt::format(" threads_max={} ctxsw_per_call={:.2f}", threads_max,
                    static_cast<double>(sched_end.switches - sched_start.switches) / static_cast<double>(all.Count()));
  }
  {
    std::lock_guard lock(shared.mu);
    if (!shared.first_error.empty()) line += " error=" + Quoted(shared.first_error);
    if (!shared.reply_problem.empty()) line += " reply=" + Quoted(shared.reply_problem);
  }
  std::cout << line << std::endl;
  return 0;
}

}  // namespace
}  // namespace artshow::bench

int main(int argc, char** argv) {
  auto options = artshow::bench::ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "artshow-bench-load: " << options.error().message << "\n";
    return 2;
  }
  return artshow::bench::Run(*options);
}
