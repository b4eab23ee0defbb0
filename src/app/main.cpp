// Entry point of artshow-server. Start-up runs in a fixed order: run mode,
// database settings and shared connection, framework configuration, the
// provider with its limits, registries, serving and announcing the service;
// then it serves until SIGTERM or SIGINT starts the graceful shutdown
// (host/shutdown.h).
#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/log.h"
#include "controller/art_show_provider.h"
#include "controller/async_reads.h"
#include "db/async_pool.h"
#include "db/init.h"
#include "host/event_loop.h"
#include "host/framework_config.h"
#include "host/registry.h"
#include "host/server.h"
#include "host/shutdown.h"

namespace {

constexpr int kLoadFailure = 2;
constexpr const char* kModeVariable = "ARTSHOW_MODE";
constexpr const char* kSettingsPath = "./conf/conf.ini";
// The framework reads its file from this variable; start-up always points it
// at ./conf, whatever the environment said.
constexpr const char* kConfigPathVariable = "DUBBO_CONFIG_PATH";
constexpr const char* kFrameworkConfigPath = "./conf/dubbo.yaml";

// The event-loop path of the reads that have one (host/async_service.h): its
// loop, its own connection pool and its provider, built only when the
// export protocol enables it.
struct AsyncReads {
  AsyncReads(artshow::db::Pool& blocking_pool, const artshow::db::PoolLimits& limits,
             const artshow::controller::RequestLimits& request_limits)
      : pool(loop.Executor(), blocking_pool.ConnectionParams(), limits, blocking_pool.Log()),
        provider(pool, request_limits) {}
  // Nothing may run on the loop while the pool and provider go away.
  ~AsyncReads() { loop.Stop(); }

  artshow::host::EventLoop loop;
  artshow::db::AsyncPool pool;
  artshow::controller::AsyncReadProvider provider;
};

int LoadFailure(const std::string& reason) {
  std::cerr << reason << std::endl;
  return kLoadFailure;
}

}  // namespace

int main() {
  using namespace artshow;
  // First of all, while this is the only thread: every thread started later
  // inherits the blocked signals, so only the signal thread sees them.
  host::TerminationSignals signals;

  const char* mode_text = std::getenv(kModeVariable);
  auto mode = db::ParseRunMode(mode_text != nullptr ? mode_text : "");
  if (!mode) return LoadFailure(mode.error().message);

  auto opened = db::Init(kSettingsPath, *mode);
  if (!opened) {
    // Init has written the operators' line on standard output already.
    if (opened.error().kind == db::InitFailure::kDatabase) std::cerr << opened.error().reason << std::endl;
    return kLoadFailure;
  }
  // Outlives the provider and the server, which are declared after it.
  db::Pool& pool = **opened;

  ::setenv(kConfigPathVariable, kFrameworkConfigPath, 1);
  auto config = host::LoadFrameworkConfig(std::getenv(kConfigPathVariable));
  if (!config) return LoadFailure(config.error().message);
  if (auto ok = log::Configure(config->logger.file, config->logger.level); !ok) {
    return LoadFailure(ok.error().message);
  }

  if (config->shutdown.internal_signal) signals.Intercept(config->shutdown.timeout);

  const host::LimitsConfig& limits = config->limits;
  pool.SetTransactionRetries(limits.transaction_retries);
  pool.Tune(limits.statement_cache, config->ExportProtocol().max_send_msg_size);
  const controller::RequestLimits request_limits{limits.max_artworks, limits.max_list_ids, limits.max_statuses};
  controller::ArtShowProvider provider(pool, request_limits);
  std::unique_ptr<AsyncReads> async_reads;
  host::AsyncRoute async_route;
  if (config->ExportProtocol().async_reads) {
    db::PoolLimits pool_limits;
    // Sized as the shared pool's caches are, from the same budget.
    pool_limits.statement_cache = static_cast<int>(pool.StatementCache());
    pool_limits.max_reply_bytes = pool.MaxReplyBytes();
    async_reads = std::make_unique<AsyncReads>(pool, pool_limits, request_limits);
    async_route = {&async_reads->provider, async_reads->loop.Executor()};
  }

  // Registries are reached before the listener opens: one that cannot be
  // reached is a load failure, and nothing was served meanwhile.
  auto registration = host::Registration::Connect(*config);
  if (!registration) return LoadFailure(registration.error().message);
  host::Server server;
  if (auto ok = server.Start(*config, provider, async_route); !ok) return LoadFailure(ok.error().message);
  if (auto ok = (*registration)->Register(*config, server.port()); !ok) return LoadFailure(ok.error().message);
  server.SetServing(true);

  if (!config->shutdown.internal_signal) {
    server.Wait();  // a signal ends the process by its default action
    return 0;
  }
  signals.WaitForSignal();
  host::ShutDown(config->shutdown, server, **registration);
  return 0;
}
