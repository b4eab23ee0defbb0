/*
 * Holds the one logger of the process in a slot guarded by a mutex and writes failures to it as a
 * message, a tab and a JSON object. The slot starts with a logger to standard error, so records
 * can be written before Configure is called. Configure builds a complete new logger and swaps it
 * in last, so a failure leaves the old one in use.
 */
#include "common/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/text.h"

namespace artshow::log {
namespace {

std::mutex mu;

// Call only with mu held: the lock guards the pointer this returns by reference.
std::shared_ptr<spdlog::logger>& Slot() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("artshow", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%v");
    return l;
  }();
  return logger;
}

// Creates the log file readable and writable by its owner only: records
// carry request values and failure texts. An existing file keeps the mode
// its operator gave it.
Status CreatePrivateFile(const std::string& file) {
  // The error is not looked at: if the directory could not be made, the open below fails and
  // reports it.
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("logger: cannot open " + file + ": " + std::strerror(errno));
  ::close(fd);
  return Ok();
}

}  // namespace

Status Configure(const std::string& file, const std::string& level) {
  std::shared_ptr<spdlog::logger> logger;
  if (!file.empty()) {
    if (auto created = CreatePrivateFile(file); !created) return created;
  }
  try {
    spdlog::sink_ptr sink = file.empty() ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>())
                                         : spdlog::sink_ptr(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file));
    logger = std::make_shared<spdlog::logger>("artshow", sink);
  } catch (const spdlog::spdlog_ex& e) {
    return Fail(std::string("logger: ") + e.what());
  }
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%v");
  if (!level.empty()) {
    auto lvl = spdlog::level::from_str(level);
    // from_str answers off for a name it does not know, so only the literal "off" may yield that
    // level.
    if (lvl == spdlog::level::off && level != "off") return Fail("logger: unknown level \"" + level + "\"");
    logger->set_level(lvl);
  }
  std::lock_guard lock(mu);
  Slot() = std::move(logger);
  return Ok();
}

// Returns a copy of the pointer, so a thread still writing keeps its logger alive while Configure
// replaces it.
std::shared_ptr<spdlog::logger> Logger() {
  std::lock_guard lock(mu);
  return Slot();
}

void Error(std::string_view message, const artshow::Error& error) {
  Logger()->error("{}\t{{\"error\": \"{}\"}}", message, JsonEscape(error.message));
}

// Writes at warning level, so a configured level of "error" silences these lines but not those of
// Error. The cause field is left out when there is none.
void CallFailed(std::string_view method, const artshow::Error& error) {
  const std::string cause = error.cause.empty() ? "" : ", \"cause\": \"" + JsonEscape(error.cause) + "\"";
  Logger()->warn("rpc call failed\t{{\"method\": \"{}\", \"code\": {}, \"error\": \"{}\"{}}}", method,
                 static_cast<int>(error.code), JsonEscape(error.message), cause);
}

}  // namespace artshow::log
