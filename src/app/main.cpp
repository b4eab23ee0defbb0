// Entry point of artshow-server. Start-up runs in a fixed order: run mode,
// database settings and shared connection, framework configuration, the
// provider with its limits, registries, serving and announcing the service;
// then it serves until SIGTERM or SIGINT starts the graceful shutdown
// (host/shutdown.h).
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/log.h"
#include "controller/art_show_provider.h"
#include "dao/schema_check.h"
#include "db/health_probe.h"
#include "db/init.h"
#include "host/connection_limit.h"
#include "host/console.h"
#include "host/framework_config.h"
#include "host/metrics.h"
#include "host/metrics_server.h"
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

// The pool's and the statements' figures, read when a scrape asks.
void WritePoolMetrics(artshow::host::Exposition& out, artshow::db::Pool& pool) {
  const artshow::db::PoolStats stats = pool.Stats();
  out.Family("artshow_db_pool_connections", "gauge", "Open database connections, by state.");
  out.Sample("artshow_db_pool_connections", "{state=\"idle\"}", static_cast<double>(stats.idle));
  out.Sample("artshow_db_pool_connections", "{state=\"in_use\"}", static_cast<double>(stats.open - stats.idle));
  out.Sample("artshow_db_pool_connections", "{state=\"read_loop\"}", static_cast<double>(stats.read_loop_open));
  out.Gauge("artshow_db_pool_transactions", "Connections held by a transaction.", stats.in_transactions);
  out.Counter("artshow_db_pool_opened_total", "Database connections opened.", stats.opened_total);
  out.Counter("artshow_db_pool_waits_total", "Statements that waited for a free connection.", stats.waits);
  out.Gauge("artshow_db_pool_waiting", "Statements waiting for a free connection now.", stats.waiting);
  out.Counter("artshow_db_statements_cut_off_total", "Statements ended at their call's deadline.", stats.cut_off);
  out.Counter("artshow_db_coalesced_reads_total", "Reads that asked to share an execution of the same statement.",
              stats.coalesced_calls);
  out.Counter("artshow_db_coalesced_shared_total", "Of those, reads answered by another's execution.",
              stats.coalesced_calls - std::min(stats.coalesced_executions, stats.coalesced_calls));
  pool.Log().WriteMetrics(out);
}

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

  // Read first, for the pool's limits; a failure is reported after the
  // database's, in the order of the start-up steps.
  ::setenv(kConfigPathVariable, kFrameworkConfigPath, 1);
  auto config = host::LoadFrameworkConfig(std::getenv(kConfigPathVariable));

  auto opened = db::Init(kSettingsPath, *mode, config ? config->database.pool : PoolLimits{});
  if (!opened) {
    // Init has written the operators' line on standard output already.
    if (opened.error().kind == db::InitFailure::kDatabase) std::cerr << opened.error().reason << std::endl;
    return kLoadFailure;
  }
  // Outlives the provider and the server, which are declared after it.
  db::Pool& pool = **opened;
  // The statements name indexes, and the listings read summaries that
  // triggers keep: without them a statement would fail or scan its table,
  // and a listing would answer zeros.
  if (auto ok = dao::CheckSchema(pool); !ok) return LoadFailure(ok.error().message);

  if (!config) return LoadFailure(config.error().message);
  if (auto ok = log::Configure(config->logger.file, config->logger.level); !ok) {
    return LoadFailure(ok.error().message);
  }

  if (config->shutdown.internal_signal) signals.Intercept(config->shutdown.timeout);

  // Every connection costs a descriptor: take all the system allows, and
  // size each listener's share under it.
  const auto [descriptors_before, descriptors] = host::RaiseDescriptorLimit();
  const host::ConnectionCaps caps = host::CapsFor(*config, descriptors);
  log::Logger()->info(
      "descriptors: limit {} (raised from {}); connections at most {} per service listener, {} for metrics",
      descriptors, descriptors_before, caps.service, caps.metrics);

  host::StdConsole console;
  controller::ArtShowProvider provider(pool, console, config->limits.requests);

  // Registries are reached before the listener opens: one that cannot be
  // reached is a load failure, and nothing was served meanwhile.
  auto registration = host::Registration::Connect(*config);
  if (!registration) return LoadFailure(registration.error().message);
  host::Server server;
  if (auto ok = server.Start(*config, provider); !ok) return LoadFailure(ok.error().message);
  server.metrics().AddCollector([&pool](host::Exposition& out) { WritePoolMetrics(out, pool); });
  server.metrics().AddCollector(host::WriteProcessMetrics);
  // Off the service port, so that it can be firewalled apart; bound to the
  // protocol's ip when one is set.
  std::unique_ptr<host::MetricsServer> metrics_server;
  if (config->metrics.enabled) {
    auto started = host::MetricsServer::Start(
        {config->ExportProtocol().ip, config->metrics.port, config->metrics.path},
        [&server] { return server.metrics().Scrape(); }, server.ListenerLimit("metrics", caps.metrics));
    if (!started) return LoadFailure(started.error().message);
    metrics_server = std::move(*started);
  }
  if (auto ok = (*registration)->Register(*config, server.port()); !ok) return LoadFailure(ok.error().message);
  server.SetServing(true);
  // Health follows the database from now on: NOT_SERVING while it does not
  // answer. Ends before the server it reports to.
  db::HealthProbe probe(pool.ConnectionParams(), config->database.probe,
                        [&server](bool reachable) { server.SetDatabaseReachable(reachable); });

  if (!config->shutdown.internal_signal) {
    server.Wait();  // a signal ends the process by its default action
    return 0;
  }
  signals.WaitForSignal();
  host::ShutDown(config->shutdown, server, **registration);
  return 0;
}
