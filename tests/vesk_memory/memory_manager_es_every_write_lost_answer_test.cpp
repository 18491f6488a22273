// A write over Elasticsearch whose answer the server lost after applying it (the answer cut, no
// answer on a reused connection, a 500, 502 or 504 in its place; the refresh after an add
// refused; the reads after it refused for a while) answers what the store holds, as a fresh
// manager lists it, for every write: add, update, delete by id, delete of a scope. When no read
// can tell, the call raises MemoryWriteUnconfirmedError naming the writes, rather than answering
// fewer writes than were made. A write refused with 429 or 503 was not applied (Elasticsearch
// reference: 429 es_rejected_execution_exception, "Rejected requests": the request is rejected
// when the thread pool's queue is full; 503 for shards or a master not available, before the
// request is executed): the stand-in refuses it without applying it, and the call answers the
// failure with its cause, never MemoryWriteUnconfirmedError, the store unchanged. Nothing is
// stored twice, and no line quotes the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_roads.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_es_every_write_lost_answer_test {
namespace {

using test_support::ElasticsearchFault;
using test_support::ElasticsearchServer;
using test_support::HttpReply;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
const std::vector<std::string> SEEDED = {"Alice reads novels", "Alice swims at dawn"};
const std::vector<std::string> ADDED = {"Alice keeps bees", "Alice bakes bread"};
constexpr const char* NEW_TEXT = "Alice reads poetry";
// Text of the server's error answers, which no warning may repeat.
constexpr const char* SERVER_WORDS = "words-of-the-server";

HttpReply refused(int status) {
  return ElasticsearchServer::error_reply(
      status, status == 429 ? "es_rejected_execution_exception" : "unavailable_shards_exception", SERVER_WORDS);
}

// A server or gateway failure, which may come after the write was done.
HttpReply failed(int status) {
  if (status == 500) return ElasticsearchServer::error_reply(500, "exception", SERVER_WORDS);
  return HttpReply::text(std::string("<html>") + SERVER_WORDS + "</html>", status, "text/html");
}

// An answer that starts and is cut: the client cannot send it again.
HttpReply cut() {
  return HttpReply::raw("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 400\r\n\r\n{\"took\"");
}

// The write operations, each with the API it writes through and the one it reads back with.
enum class Op { add, update, delete_by_id, delete_scope };

struct OpCase {
  Op op;
  const char* name;
  const char* write_api;
  const char* read_api;
};

const OpCase OPS[] = {
    {Op::add, "Add", "bulk", "mget"},
    {Op::update, "Update", "update", "get"},
    {Op::delete_by_id, "DeleteById", "delete", "get"},
    {Op::delete_scope, "DeleteScope", "bulk", "mget"},
};

struct FaultCase {
  const char* name;
  HttpReply write_reply;  // in place of the write's answer, after the store applied it
  // The store refuses the write with `write_reply` without applying it.
  bool refused = false;
  // Faults of the reads made after the write (its read-back).
  std::vector<HttpReply> reads;
  int read_times = 1;
  bool may_have_been_applied = false;  // no read can tell: the call raises
  bool warns = true;                   // one warning names the cause
  // Only for this operation (the refresh an add sends after its write); else for every one.
  std::optional<Op> only;
  bool refresh_refused = false;  // the refresh answers 429, the write's answer stands
  // Every write after the lost answer is refused too, a resend of it included (503, the store
  // going down).
  bool writes_refused = false;
};

std::vector<FaultCase> faults() {
  return {
      {.name = "AnswerCut", .write_reply = cut()},
      // The transport sends it again on a new connection: the same ids, so nothing twice.
      {.name = "NoAnswerOnAReusedConnection", .write_reply = HttpReply::close(), .warns = false},
      {.name = "Answered500", .write_reply = failed(500)},
      {.name = "Answered502", .write_reply = failed(502)},
      {.name = "Answered504", .write_reply = failed(504)},
      {.name = "Answered502ThenTwoReadsRefused", .write_reply = failed(502), .reads = {refused(429)}, .read_times = 2},
      {.name = "Refused503", .write_reply = refused(503), .refused = true},
      {.name = "Refused429", .write_reply = refused(429), .refused = true},
      {.name = "AnswerCutThenEveryReadRefused",
       .write_reply = cut(),
       .reads = {refused(503)},
       .read_times = 1000,
       .may_have_been_applied = true},
      // Sent again on a new connection and refused there: the refusal is the resend's alone.
      {.name = "NoAnswerOnAReusedConnectionThenEveryRequestRefused",
       .write_reply = HttpReply::close(),
       .reads = {refused(503)},
       .read_times = 1000,
       .may_have_been_applied = true,
       .writes_refused = true},
      {.name = "RefreshAnswered429", .only = Op::add, .refresh_refused = true},
  };
}

using Param = std::tuple<OpCase, FaultCase>;

std::vector<Param> params() {
  std::vector<Param> out;
  for (const OpCase& op : OPS)
    for (const FaultCase& fault : faults())
      if (!fault.only || *fault.only == op.op) out.emplace_back(op, fault);
  return out;
}

void PrintTo(const OpCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::set<std::string> ids_of(const std::vector<Chunk>& rows) {
  std::set<std::string> out;
  for (const Chunk& row : rows) out.insert(row.id);
  return out;
}

// The ids in `a` and not in `b`.
std::set<std::string> minus(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::set<std::string> out;
  for (const auto& [id, text] : a)
    if (!b.contains(id)) out.insert(id);
  return out;
}

class ElasticsearchEveryWriteLostAnswer : public ::testing::TestWithParam<Param> {
 protected:
  MemoryManager::Options options() { return test_support::engine_road_options(servers, "elasticsearch"); }

  // The owner's memories as a fresh manager lists them, id to text.
  std::map<std::string, std::string> listed() { return test_support::listed_by_fresh_manager(options(), USER, AGENT); }

  // Faults the write of `op`: its answer replaced by `fault`'s after the store applied it, and
  // only then the reads after it refused as `fault` says.
  void fail_the_write(const OpCase& op, const FaultCase& fault) {
    if (fault.refresh_refused) {
      servers.elasticsearch.inject_fault({.api = "indices.refresh", .reply = refused(429)});
      return;
    }
    if (fault.refused) {
      servers.elasticsearch.inject_fault({.api = op.write_api, .reply = fault.write_reply, .times = 1000});
      return;
    }
    ElasticsearchServer* server = &servers.elasticsearch;
    std::vector<ElasticsearchFault> reads;
    for (const HttpReply& reply : fault.reads)
      reads.push_back({.api = op.read_api, .reply = reply, .times = fault.read_times});
    if (fault.writes_refused) reads.push_back({.api = op.write_api, .reply = refused(503), .times = 1000});
    HttpReply reply = HttpReply::deferred([server, reads, answer = fault.write_reply](HttpReply& filled) {
      for (const ElasticsearchFault& read : reads) server->inject_fault(read);
      filled = answer;
      return true;
    });
    servers.elasticsearch.inject_fault({.api = op.write_api, .reply = std::move(reply), .after_applying = true});
  }

  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
};

TEST_P(ElasticsearchEveryWriteLostAnswer, TheAnswerNamesWhatAFreshManagerLists) {
  const auto& [op, fault] = GetParam();
  MemoryManager manager(options());
  for (const std::string& text : SEEDED)
    run_task(manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(text)},
                          .infer = false}));
  const std::map<std::string, std::string> before = listed();
  ASSERT_EQ(before.size(), SEEDED.size());
  const std::string target = before.begin()->first;
  fail_the_write(op, fault);

  test_support::LogCapture logs;
  std::optional<std::vector<Chunk>> answered;  // the rows an add or delete answered
  std::optional<std::optional<Chunk>> updated;
  std::optional<MemoryWriteUnconfirmedError> unconfirmed;
  try {
    switch (op.op) {
      case Op::add: {
        std::vector<Message> messages;
        for (const std::string& text : ADDED) messages.push_back(Message::user(text));
        answered = run_task(manager.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = false}));
        break;
      }
      case Op::update:
        updated = run_task(
            manager.update({.memory_id = target, .new_content = NEW_TEXT, .user_id = USER, .agent_id = AGENT}));
        break;
      case Op::delete_by_id:
        answered = run_task(manager.delete_({.memory_ids = std::vector<std::string>{target}, .user_id = USER, .agent_id = AGENT}));
        break;
      case Op::delete_scope:
        answered = run_task(manager.delete_({.user_id = USER, .agent_id = AGENT}));
        break;
    }
  } catch (const MemoryWriteUnconfirmedError& error) {
    unconfirmed = error;
  }
  servers.elasticsearch.clear_faults();
  run_task(manager.aclose());
  const std::map<std::string, std::string> after = listed();
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
    for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;

  if (fault.refused) {
    // Refused, not applied: the failure is the answer, with its cause, and nothing changed.
    EXPECT_FALSE(unconfirmed.has_value()) << unconfirmed->message();
    EXPECT_EQ(after, before);
    if (answered) EXPECT_TRUE(answered->empty());
    if (updated) EXPECT_FALSE(updated->has_value());
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [](const std::string& line) { return line.find("ApiError") != std::string::npos; }))
        << ::testing::PrintToString(warnings);
    return;
  }

  // Every other fault comes after the store took the write: it stands, once.
  std::set<std::string> changed;  // the ids the write changed
  switch (op.op) {
    case Op::add: {
      changed = minus(after, before);
      std::multiset<std::string> texts;
      for (const auto& [id, text] : after) texts.insert(text);
      for (const std::string& text : ADDED) EXPECT_EQ(texts.count(text), 1u) << text;
      if (answered) EXPECT_EQ(ids_of(*answered), changed);
      break;
    }
    case Op::update:
      EXPECT_EQ(after.at(target), NEW_TEXT);
      changed = {target};
      if (updated) {
        ASSERT_TRUE(updated->has_value()) << "an update that stands was answered as failed";
        EXPECT_EQ((*updated)->content, NEW_TEXT);
      }
      break;
    case Op::delete_by_id:
    case Op::delete_scope:
      changed = minus(before, after);
      EXPECT_EQ(changed.size(), op.op == Op::delete_by_id ? 1u : SEEDED.size());
      if (answered) EXPECT_EQ(ids_of(*answered), changed);
      break;
  }

  EXPECT_EQ(unconfirmed.has_value(), fault.may_have_been_applied);
  if (unconfirmed) {
    const host::Json& info = unconfirmed->debug_info();
    EXPECT_EQ(info.value("cause", ""), "answer_lost");
    std::set<std::string> named;
    for (const char* kind : {"applied", "unconfirmed"})
      for (const host::Json& id : info.at(kind)) named.insert(id.get<std::string>());
    for (const std::string& id : changed) EXPECT_TRUE(named.contains(id)) << id << " " << info.dump();
  }
  if (fault.warns) EXPECT_FALSE(warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, ElasticsearchEveryWriteLostAnswer, ::testing::ValuesIn(params()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace memory_manager_es_every_write_lost_answer_test
}  // namespace vesk_memory
