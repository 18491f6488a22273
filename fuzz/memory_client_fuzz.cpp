// The memory-service clients reading a memory service's answers: the fuzzer's bytes are an
// answer script (support/answer_script.hpp) whose operation line picks the client and call.
//
//   server.<call>    the memory client over a self-hosted server's REST client
//   platform.<call>  the memory client over the hosted platform's client (the first two
//                    answers serve its project lookup: the key lookup, then the project)
//     <call>: add | search | search_important | list | delete_ids | delete_owner |
//             delete_by_query | update | mark_important
//   rest.<call>      the self-hosted REST client alone, with a filter tree naming two owners
//     <call>: search | get_all | list_all | delete | batch_delete | get
//   hosted.<call>    the hosted platform's client alone
//     <call>: project | delete_all | batch_delete | get_all
//
// Each input gets new clients, so no lookup or start-up state passes between inputs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mem0/memory_client.hpp"
#include "support/answer_script.hpp"
#include "support/guard.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

namespace {

using host::Json;
using namespace vesk_memory;
using namespace vesk_memory::clients;

constexpr const char* SERVER = "http://127.0.0.1:8000";
constexpr const char* API_KEY = "fuzz-key";

const std::set<MemoryScope> BOTH_SCOPES = {MemoryScope::USER, MemoryScope::ASSISTANT};

// The memory client's calls, each through the whole template (scopes, filters, response
// shaping, error normalisation).
using ClientCall = std::function<host::Task<void>(Mem0Client&)>;

const std::map<std::string, ClientCall, std::less<>>& client_calls() {
  static const std::map<std::string, ClientCall, std::less<>> table = {
      {"add",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.add({.user_id = "u1", .agent_id = "a1",
                         .messages = std::vector{vesk_inference::Message::user("I like green tea")}, .scopes = BOTH_SCOPES});
       }},
      {"search",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.search({.query = "tea", .user_id = "u1", .agent_id = "a1", .scopes = BOTH_SCOPES});
       }},
      {"search_important",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.search({.query = "tea", .user_id = "u1", .agent_id = "a1", .include_important = true});
       }},
      {"list",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.list_memories({.user_id = "u1", .agent_id = "a1", .scopes = BOTH_SCOPES, .keywords = "tea",
                                   .page = 2, .page_size = 2});
       }},
      {"delete_ids",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.delete_({.memory_ids = std::vector<std::string>{"m1", "m2"}, .user_id = "u1", .agent_id = "a1"});
       }},
      {"delete_owner", [](Mem0Client& c) -> host::Task<void> { co_await c.delete_({.user_id = "u1", .agent_id = "a1"}); }},
      {"delete_by_query",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.delete_by_user_query({.query = "tea", .user_id = "u1", .agent_id = "a1"});
       }},
      {"update",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.update({.memory_id = "m1", .new_content = "likes oolong", .user_id = "u1", .agent_id = "a1"});
       }},
      {"mark_important",
       [](Mem0Client& c) -> host::Task<void> {
         co_await c.update({.memory_id = "m1", .user_id = "u1", .agent_id = "a1", .is_important = true});
       }},
  };
  return table;
}

// A tree that names two owners sharing no identifier: the REST client asks each on its own.
const Json& two_owners() {
  static const Json tree = {{"OR", Json::array({{{"user_id", "u1"}, {"agent_id", "a1"}}, {{"user_id", "a1"}, {"agent_id", "u1"}}})}};
  return tree;
}

using RestCall = std::function<host::Task<void>(AsyncSelfHostedMemoryClient&)>;

const std::map<std::string, RestCall, std::less<>>& rest_calls() {
  static const std::map<std::string, RestCall, std::less<>> table = {
      {"search",
       [](AsyncSelfHostedMemoryClient& c) -> host::Task<void> {
         co_await c.search({{"query", "tea"}, {"top_k", 3}, {"filters", two_owners()}});
       }},
      {"get_all",
       [](AsyncSelfHostedMemoryClient& c) -> host::Task<void> {
         co_await c.get_all({{"page", 2}, {"page_size", 2}, {"filters", two_owners()}});
       }},
      {"list_all",
       [](AsyncSelfHostedMemoryClient& c) -> host::Task<void> {
         co_await c.list_all({{"page_size", 2}, {"filters", two_owners()}});
       }},
      {"delete",
       [](AsyncSelfHostedMemoryClient& c) -> host::Task<void> {
         co_await c.delete_(std::nullopt, {{"filters", two_owners()}});
       }},
      {"batch_delete",
       [](AsyncSelfHostedMemoryClient& c) -> host::Task<void> {
         co_await c.batch_delete(Json::array({{{"memory_id", "m1"}}, {{"memory_id", "m2"}}}));
       }},
      {"get", [](AsyncSelfHostedMemoryClient& c) -> host::Task<void> { co_await c.get("m1"); }},
  };
  return table;
}

using HostedCall = std::function<host::Task<void>(mem0::AsyncMemoryClient&)>;

const std::map<std::string, HostedCall, std::less<>>& hosted_calls() {
  static const std::map<std::string, HostedCall, std::less<>> table = {
      {"project", [](mem0::AsyncMemoryClient& c) -> host::Task<void> { co_await c.project.get(); }},
      {"delete_all",
       [](mem0::AsyncMemoryClient& c) -> host::Task<void> { co_await c.delete_all({{"user_id", "u1"}}); }},
      {"batch_delete",
       [](mem0::AsyncMemoryClient& c) -> host::Task<void> {
         co_await c.batch_delete(Json::array({{{"memory_id", "m1"}}}));
       }},
      {"get_all",
       [](mem0::AsyncMemoryClient& c) -> host::Task<void> {
         co_await c.get_all({{"filters", {{"user_id", "u1"}}}, {"page", 1}, {"page_size", 5}});
       }},
  };
  return table;
}

host::Task<void> on_memory_client(bool self_hosted, ClientCall call) {
  Mem0Client client({.api_key = API_KEY, .timeout_sec = 5,
                     .host = self_hosted ? std::optional<std::string>(SERVER) : std::nullopt});
  co_await call(client);
}

host::Task<void> on_rest_client(RestCall call) {
  AsyncSelfHostedMemoryClient client({.api_key = API_KEY, .host = SERVER});
  co_await call(client);
}

host::Task<void> on_hosted_client(HostedCall call) {
  mem0::AsyncMemoryClient client(API_KEY, {.host = SERVER});
  co_await call(client);
}

template <class Call>
const Call* find_call(const std::map<std::string, Call, std::less<>>& table, std::string_view name) {
  const auto found = table.find(name);
  return found == table.end() ? nullptr : &found->second;
}

// The task one operation line names, or nothing for a line this target does not know.
std::optional<host::Task<void>> task_of(std::string_view operation) {
  const std::size_t dot = operation.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view road = operation.substr(0, dot);
  const std::string_view name = operation.substr(dot + 1);
  if (road == "server" || road == "platform") {
    if (const ClientCall* call = find_call(client_calls(), name)) return on_memory_client(road == "server", *call);
  } else if (road == "rest") {
    if (const RestCall* call = find_call(rest_calls(), name)) return on_rest_client(*call);
  } else if (road == "hosted") {
    if (const HostedCall* call = find_call(hosted_calls(), name)) return on_hosted_client(*call);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  // The memory client reaches the hosted platform at the default address.
  mem0::set_default_api_host(SERVER);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk_fuzz::AnswerScript script = vesk_fuzz::AnswerScript::parse(vesk_fuzz::text_of(data, size));
  std::optional<host::Task<void>> task = task_of(script.operation);
  if (!task) return -1;  // not a script of this target: keep it out of the corpus
  vesk_fuzz::serve(std::move(script.answers));
  vesk_fuzz::expect_library_errors_only([&] { vesk_fuzz::run_on_loop(std::move(*task)); });
  return 0;
}
