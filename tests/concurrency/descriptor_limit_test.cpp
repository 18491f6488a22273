// A crowd of users under a process's common soft limit of 1,024 descriptors, against a model
// endpoint that answers each call a short delay after it came (the child program
// descriptor_crowd.cpp, which lowers its own limit): the model calls share a bounded pool of
// connections per endpoint, so a thousand users at once all answer and the descriptors stay
// within the pool; and a call that finds no descriptor left fails its own operation with a cause
// naming the limit, while the background loop's worker serves on and nothing is printed
// outside the logger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/openai_invoker_options.hpp"

extern char** environ;

namespace descriptor_limit_test {
namespace {

using host::Json;

constexpr int CROWD = 1000;
constexpr auto DELAY = std::chrono::milliseconds(50);
// The child holds, beyond what it held before the crowd came, at most the process's bound of
// connections to its model endpoint (chat and embeddings share its origin), and this margin for
// descriptors the engine holds for a moment (a thread's wake-up, a store's journal).
constexpr std::size_t MARGIN = 32;
constexpr const char* DESCRIPTOR_CAUSE = "too many open files (descriptor limit 1024)";

// One answer serves both of an add's prompts: the facts, and the plan to add them. The fact is
// the user's topic word alone, so a search for that word finds it first whatever the stand-in's
// hashed vectors make of other words.
std::string the_topic(const Json& request) {
  const std::string text = request.dump();
  const std::size_t start = text.find("topic");
  std::size_t end = start == std::string::npos ? start : start + 5;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  const std::string fact = start == std::string::npos ? "nothing" : text.substr(start, end - start);
  return Json{{"facts", {fact}}, {"memory", {{{"text", fact}, {"event", "ADD"}}}}}.dump();
}

struct ChildRun {
  int status = -1;
  Json answer;
  std::string errors;  // what it wrote on its standard error
};

// Runs the child to its end: its standard output on a pipe, its standard error into a file.
ChildRun run_child(const std::string& models, const std::string& mode, int users,
                   const std::optional<std::string>& node = std::nullopt) {
  test_support::TempDir dir;
  const std::string errors_path = (dir.path() / "stderr").string();
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::string program = VESK_DESCRIPTOR_CROWD;
  const std::string count = std::to_string(users);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(models.c_str()),
                          const_cast<char*>(mode.c_str()), const_cast<char*>(count.c_str())};
  if (node) argv.push_back(const_cast<char*>(node->c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  ChildRun run;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream errors(errors_path);
  std::ostringstream text;
  text << errors.rdbuf();
  run.errors = text.str();
  if (run.status == 0) run.answer = Json::parse(output);
  return run;
}

// How many operations failed, each of them (a cause or an error's class, by count) expected to
// name the descriptor limit.
int descriptor_failures(const Json& failed) {
  int count = 0;
  for (const auto& [cause, n] : failed.items()) {
    EXPECT_EQ(cause, DESCRIPTOR_CAUSE);
    count += n.get<int>();
  }
  return count;
}

class DescriptorLimit : public ::testing::Test {
 protected:
  DescriptorLimit() {
    openai.set_chat_responder(the_topic);
    proxy.add_rule({.fault = test_support::Fault::slow, .delay = DELAY, .times = test_support::FaultRule::ALWAYS});
  }

  test_support::LoopbackManagerEnv env;
  // The child's logger writes errors only, so anything else on its standard error was printed
  // outside the logger. The bound is the default. Every operation ends within its limit, and so
  // does the child.
  test_support::ScopedEnv child_env{
      {"VESK_LOG_LEVEL", "error"}, {"OPENAI_MAX_CONNECTIONS", std::nullopt}, {"OPERATION_TIMEOUT_SEC", "20"}};
  test_support::OpenAIServer openai{{.dimensions = test_support::ENGINE_ROAD_DIMS, .api_key = "sk-test"}};
  test_support::FaultProxy proxy{openai.base_url()};
};

TEST_F(DescriptorLimit, AThousandUsersAtOnceAllAnswerWithinThePoolsDescriptors) {
  const ChildRun run = run_child(proxy.base_url(), "crowd", CROWD);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.answer["added"], CROWD);
  EXPECT_EQ(run.answer["found"], CROWD) << run.answer["misses"].dump();
  EXPECT_EQ(run.answer["failed"], Json::object());
  const auto baseline = run.answer["baseline_fds"].get<std::size_t>();
  EXPECT_LE(run.answer["peak_fds"].get<std::size_t>(), baseline + vesk_inference::DEFAULT_MAX_CONNECTIONS + MARGIN);
  EXPECT_EQ(run.answer["later_ok"], true);
  EXPECT_EQ(run.answer["worker_kept"], true);
  EXPECT_EQ(run.errors, "");
}

// Eight managers in one process, each with its own invokers of the same endpoint: the bound of
// connections is the process's, so together they hold no more than one manager would, and the
// idle ones close at their expiry, with no request to look, bringing the descriptors back.
TEST_F(DescriptorLimit, EightManagersAtOnceShareTheProcesssBoundAndGiveTheirDescriptorsBack) {
  constexpr int USERS = 250;
  constexpr int MANAGERS = 8;
  test_support::ScopedEnv patient{{"OPERATION_TIMEOUT_SEC", "120"}};
  const ChildRun run = run_child(proxy.base_url(), "managers", USERS);
  ASSERT_EQ(run.status, 0) << run.errors;
  ASSERT_FALSE(run.answer.contains("warm_up_failed")) << run.answer.dump();
  EXPECT_EQ(run.answer["added"], MANAGERS * USERS);
  EXPECT_EQ(run.answer["found"], MANAGERS * USERS) << run.answer["misses"].dump();
  EXPECT_EQ(run.answer["failed"], Json::object());
  EXPECT_FALSE(run.answer.contains("failure_warnings")) << run.answer.dump();
  // Chat and embeddings share the endpoint's origin, so one bound covers both.
  const auto baseline = run.answer["baseline_fds"].get<std::size_t>();
  EXPECT_LE(run.answer["peak_fds"].get<std::size_t>(), baseline + vesk_inference::DEFAULT_MAX_CONNECTIONS + MARGIN);
  EXPECT_EQ(run.answer["settled"], true) << run.answer.dump();
  EXPECT_EQ(run.errors, "");
}

TEST_F(DescriptorLimit, ACallThatFindsNoDescriptorFailsItsOwnOperationWithTheCauseAndTheWorkerServesOn) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizer build checks objects' dynamic types by probing memory through a pipe, which a
  // process without a free descriptor cannot open: it would report every type it had not yet
  // checked, in exactly the state this child makes on purpose. The plain build runs it.
  GTEST_SKIP() << "the sanitizers' type checks need free descriptors";
#endif
#endif
  constexpr int USERS = 32;
  const ChildRun run = run_child(proxy.base_url(), "exhausted", USERS);
  ASSERT_EQ(run.status, 0) << run.errors;
  // Each add answers, through a connection kept from before, or fails alone, naming the limit.
  const int failed = descriptor_failures(run.answer["failed"]);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(run.answer["added"].get<int>() + failed, USERS);
  EXPECT_EQ(run.answer["later_ok"], true);
  EXPECT_EQ(run.answer["worker_kept"], true);
  EXPECT_EQ(run.errors, "");
}

// A new manager over Elasticsearch makes its client's event loop, then its connections, at its
// first add. With every descriptor taken but none, one, two, ... of them, each place meets the
// shortage in turn: the add answers, or fails with the cause naming the limit, never with an
// error from outside the library. The standard error holds the logger's lines and, for a model
// runtime's loop that could not be made, its thread's report of the library's error, nothing
// else. Once the descriptors are back, a new manager adds.
TEST_F(DescriptorLimit, ANewElasticsearchManagersFirstAddShortOfDescriptorsFailsWithTheCause) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers' type checks need free descriptors";
#endif
#endif
  // Past the loop's three (epoll, eventfd, timerfd), its socket, the model's socket and a few
  // for the engine.
  constexpr int MOST_FREE = 12;
  test_support::ElasticsearchServer node;
  const ChildRun run = run_child(proxy.base_url(), "es-first-add", MOST_FREE, node.base_url());
  ASSERT_EQ(run.status, 0) << run.errors;
  const int failed = descriptor_failures(run.answer["failed"]);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(run.answer["added"].get<int>() + failed, MOST_FREE + 1) << run.answer.dump();
  EXPECT_EQ(run.answer["later_ok"], true);
  std::istringstream lines(run.errors);
  for (std::string line; std::getline(lines, line);) {
    const bool logged = line.starts_with("[") && line.find("] [error] ") != std::string::npos;
    const bool thread_report = line.starts_with("Exception in thread ") && line.find(": OSError: ") != std::string::npos;
    EXPECT_TRUE(logged || thread_report) << line;
  }
}

}  // namespace
}  // namespace descriptor_limit_test
