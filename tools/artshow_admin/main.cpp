// artshow-admin: upkeep of the service's database, run from the service's
// directory: it reads ./conf/conf.ini and ARTSHOW_MODE as artshow-server does.
//
//   artshow-admin migrate
//   artshow-admin check-counters [--repair]
//
// migrate brings the database to the schema the service needs: it applies
// the migrations of db/migrations (compiled in) that the database has not
// recorded (table schema_migration), in order, and prints one line per
// migration. Safe to run again, and against a database the service is
// using. Exit status: 0 done (or nothing to do), 2 a usage error, a refused
// record or a failure (the failing migration is not recorded; run again
// once the cause is gone).
//
// check-counters recomputes every summary the triggers keep from the rows
// and prints one line per difference, then a verdict ("no difference" or
// "N differences"). With --repair, the summaries are rebuilt from the rows
// in one transaction (writers wait meanwhile) and checked again. Exit
// status: 0 no difference (after the repair, with --repair), 1 differences,
// 2 a usage error or a database failure.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counters.h"
#include "dao/schema_check.h"
#include "migrate.h"
#include "db/init.h"

namespace {

using namespace artshow;

constexpr int kDone = 0;
constexpr int kNoDifference = 0;
constexpr int kDifferences = 1;
constexpr int kFailure = 2;
constexpr const char* kModeVariable = "ARTSHOW_MODE";
constexpr const char* kSettingsPath = "./conf/conf.ini";
// Generous: a report may list every key of a summary.
constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;

struct Command {
  enum class Kind { kMigrate, kCheckCounters } kind = Kind::kCheckCounters;
  bool repair = false;
};

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "artshow-admin: " << problem << "\n";
  std::cerr << "usage: artshow-admin migrate\n       artshow-admin check-counters [--repair]\n";
  return kFailure;
}

int Failed(const std::string& reason) {
  std::cerr << "artshow-admin: " << reason << std::endl;
  return kFailure;
}

std::optional<Command> ParseCommand(const std::vector<std::string_view>& args, std::string& problem) {
  Command command;
  if (!args.empty() && args[0] == "migrate") {
    command.kind = Command::Kind::kMigrate;
  } else if (args.empty() || args[0] != "check-counters") {
    problem = args.empty() ? "no command" : "unknown command \"" + std::string(args[0]) + "\"";
    return std::nullopt;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (command.kind != Command::Kind::kCheckCounters || args[i] != "--repair" || command.repair) {
      problem = "unexpected argument \"" + std::string(args[i]) + "\"";
      return std::nullopt;
    }
    command.repair = true;
  }
  return command;
}

// Run mode, settings and the first check of the server as at the server's
// start-up (db::Init); the work then runs on a connection of its own, whose
// statements stay out of the statement log and so out of the report.
Result<std::unique_ptr<db::Connection>> Connect() {
  const char* mode_text = std::getenv(kModeVariable);
  auto mode = db::ParseRunMode(mode_text != nullptr ? mode_text : "");
  if (!mode) return Fail(mode.error());
  auto pool = db::Init(kSettingsPath, *mode);
  if (!pool) return Fail(pool.error().reason);
  return db::Connection::Open((*pool)->ConnectionParams(), {.max_reply_bytes = kMaxReplyBytes});
}

void Report(const admin::Differences& differences, std::string_view verdict_prefix) {
  for (const std::string& line : differences) std::cout << line << "\n";
  std::cout << verdict_prefix << admin::Verdict(differences) << std::endl;
}

int Repair(db::Connection& conn) {
  if (auto ok = admin::RebuildSummaries(conn); !ok) return Failed("rebuilding the summaries: " + ok.error().message);
  std::cout << "rebuilt the summaries from the rows" << std::endl;
  auto again = admin::CheckCounters(conn);
  if (!again) return Failed(again.error().message);
  Report(*again, "after the repair: ");
  return again->empty() ? kNoDifference : kDifferences;
}

int CheckCounters(db::Connection& conn, const Command& command) {
  auto differences = admin::CheckCounters(conn);
  if (!differences) return Failed(differences.error().message);
  Report(*differences, "");
  if (differences->empty()) return kNoDifference;
  return command.repair ? Repair(conn) : kDifferences;
}

// The connection as the stores' handle, for the schema check.
class ConnectionHandle final : public db::Handle {
 public:
  explicit ConnectionHandle(db::Connection& conn) : conn_(conn) {}
  Result<db::ExecResult> Exec(std::string_view sql, const db::Params& params, std::source_location) override {
    return conn_.Exec(sql, params);
  }
  Result<db::Rows> Query(std::string_view sql, const db::Params& params, std::source_location) override {
    return conn_.Query(sql, params);
  }

 private:
  db::Connection& conn_;
};

// Applies what the record lacks; then, should the database still lack
// something a recorded migration made (an index dropped by hand), applies
// that migration and the ones after it again.
int Migrate(db::Connection& conn) {
  const auto print = [](const std::string& line) { std::cout << line << std::endl; };
  if (auto applied = admin::Migrate(conn, admin::Migrations(), print); !applied) {
    return Failed(applied.error().message);
  }
  ConnectionHandle handle(conn);
  auto gap = dao::FindSchemaGap(handle);
  if (gap && *gap) {
    print("the database lacks what " + dao::MigrationName((*gap)->migration) + " makes; applying it again");
    if (auto again = admin::Migrate(conn, admin::Migrations(), print, (*gap)->migration); !again) {
      return Failed(again.error().message);
    }
    gap = dao::FindSchemaGap(handle);
  }
  if (!gap) return Failed(gap.error().message);
  if (*gap) return Failed((*gap)->line);
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string problem;
  auto command = ParseCommand(args, problem);
  if (!command) return Usage(problem);
  auto conn = Connect();
  if (!conn) return Failed(conn.error().message);
  if (command->kind == Command::Kind::kMigrate) return Migrate(**conn);
  return CheckCounters(**conn, *command);
}
