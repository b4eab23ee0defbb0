// artshow-call as a process against a real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_server.h"

// Runs the artshow-call executable as a child process and compares its exit status and standard
// output with a table of expected results. CallTool locates the binary, RunTool spawns it and
// collects what it prints, and EchoProvider answers the calls from a server the test itself
// starts. One server serves the whole table, and the cases run one after another, each in a fresh
// process.
extern char** environ;

namespace artshow {
namespace {

// Answers CreateShow with the ShowUID it was given, or fails for "fail".
class EchoProvider : public host::ArtShowServiceBase {
 public:
  // Only CreateShow is overridden, so a DelShow call gets the base class's answer, which the table
  // expects as code 12.
  Result<::ArtShow::SaveShowRes> CreateShow(const host::CallContext&, ::ArtShow::SaveShowReq& request) override {
    if (request.showname() == "fail") return Fail("查询失败");
    if (request.showname() == "odd") return Fail("say \"no\"\\\n");
    ::ArtShow::SaveShowRes reply;
    reply.set_msg("创建成功");
    reply.set_showuid(request.showuid());
    return reply;
  }
};

std::filesystem::path CallTool() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artshow-call";
}

struct ToolRun {
  // Stays -1 when the pipe or the spawn fails or a signal ends the tool, so such a run matches no
  // expected status.
  int exit_status = -1;
  std::string out;
};

// Runs the tool with `args`, standard error discarded.
ToolRun RunTool(const std::vector<std::string>& args) {
  ToolRun run;
  const std::string tool = CallTool().string();
  // The pointers borrow from `tool` and `args`, which both outlive the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before the read loop: while it is open, read never
  // reports end of file.
  close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    // Output is drained before waitpid, so a tool that fills the pipe cannot block against a
    // waiting parent.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      run.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  }
  close(pipe_fds[0]);
  return run;
}

TEST(HostCall, ToolPrintsReplyOrFailureAsJson) {
  if (!std::filesystem::exists(CallTool())) GTEST_SKIP() << "artshow-call is not built next to the tests";
  EchoProvider provider;
  auto server = test::StartTestServer(provider);
  ASSERT_NE(server.stub, nullptr);
  const std::string addr = "--addr=" + server.address();

  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exit_status;
    std::string out;
  };
  // Expected statuses are 0 for a reply, 1 for a failure the server returned, and 2 with empty
  // standard output for a bad command line or request.
  const std::vector<Case> cases = {
      {"success",
       {addr, "CreateShow", R"({"show_name":"a","id":"u-1"})"},
       0,
       "{\"msg\":\"创建成功\",\"show_uid\":\"u-1\"}\n"},
      {"error value",
       {"--addr", server.address(), "CreateShow", R"({"show_name":"fail"})"},
       1,
       "{\"code\":2,\"message\":\"查询失败\"}\n"},
      {"failure text escaped",
       {addr, "CreateShow", R"({"show_name":"odd"})"},
       1,
       R"({"code":2,"message":"say \"no\"\\\n"})"
       "\n"},
      {"default of the base",
       {addr, "DelShow", "{}"},
       1,
       "{\"code\":12,\"message\":\"method DelShow not implemented\"}\n"},
      {"no method", {addr}, 2, ""},
      {"unknown method", {addr, "NoSuchMethod", "{}"}, 2, ""},
      {"JSON not of the request", {addr, "CreateShow", R"({"no_such_field":1})"}, 2, ""},
      {"not JSON", {addr, "CreateShow", "{"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace artshow
