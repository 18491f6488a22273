// Whether a write of the Elasticsearch store that failed may still stand, told from what
// answered it, for each kind of write. A node took the write when it answered a success, even
// one the client cannot read or understand. A node of Elasticsearch 7.14 or later marks every
// REST answer "X-Elastic-Product: Elasticsearch" (release notes of 7.14.0, "Clients: verify the
// server is Elasticsearch"); an earlier node, or a proxy that drops the header, answers in JSON
// without it, so only a success that names another product, or is no JSON at all (a gateway's
// HTML page), came from something else in the node's place, which applied nothing. A status
// that says the request was not processed (4xx, 503: RFC 9110 section 15.5 and 15.6.4) applied
// nothing, nor did a connection refused; a 500 or a connection cut after the request went out
// may have come after the node applied it.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "support/fault_proxy.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using test_support::ElasticsearchServer;
using test_support::HttpReply;

constexpr const char* KEPT_ID = "kept";

struct FailedWriteKind {
  const char* name;
  const char* api;  // the stand-in's name of its request
  std::function<void(ElasticsearchDB&)> write;
  // The kind of the error its success answer without the stated outcome raises.
  const char* not_understood_class;
};

const std::vector<FailedWriteKind>& failed_write_kinds() {
  static const std::vector<FailedWriteKind> kinds = {
      {"Create", "bulk", [](ElasticsearchDB& store) { store.insert({{0.5f, 0.5f}}, {Json{{"data", "new"}}}, {"new"}); },
       "ValueError"},
      {"PutBack", "index",
       [](ElasticsearchDB& store) {
         store.restore_row({.id = "again", .vector = {0.5f, 0.5f}, .payload = Json{{"data", "again"}}});
       },
       "KeyError"},
      {"Update", "update",
       [](ElasticsearchDB& store) { store.update(KEPT_ID, std::vector<float>{0.1f, 0.9f}, Json{{"data", "changed"}}); },
       "KeyError"},
      {"Delete", "delete", [](ElasticsearchDB& store) { store.delete_(KEPT_ID); }, "KeyError"},
  };
  return kinds;
}

// A success whose body states no outcome of any write, its product header naming `product`
// (empty: none).
HttpReply success_without_outcome(const std::string& product) {
  HttpReply reply = HttpReply::json({{"acknowledged", true}});
  if (!product.empty()) reply.headers.add("X-Elastic-Product", product);
  return reply;
}

HttpReply success_not_json(bool from_elasticsearch) {
  HttpReply reply = HttpReply::text("<html>done</html>", 200, "text/html");
  if (from_elasticsearch) reply.headers.add("X-Elastic-Product", "Elasticsearch");
  return reply;
}

struct FailedWriteAnswer {
  const char* name;
  std::optional<HttpReply> reply;  // nothing: the connection is refused
  bool after_applying;             // the stand-in applies the write before it answers so
  bool may_stand;
  bool may_still_land;
  bool not_understood = false;  // the error is the one of the kind's success without outcome
};

const std::vector<FailedWriteAnswer>& failed_write_answers() {
  static const std::vector<FailedWriteAnswer> answers = {
      {"NodesSuccessWithoutOutcome", success_without_outcome("Elasticsearch"), true, true, false, true},
      {"NodesSuccessNotJson", success_not_json(true), true, true, false},
      // An earlier node's, or one behind a proxy that drops the header: nothing says another
      // server gave it.
      {"HeaderlessSuccessWithoutOutcome", success_without_outcome(""), true, true, false, true},
      {"ForeignSuccessNotJson", success_not_json(false), false, false, false},
      {"OtherProductSuccessWithoutOutcome", success_without_outcome("Gateway"), false, false, false, true},
      {"Refused400", ElasticsearchServer::error_reply(400, "illegal_argument_exception", "no"), false, false, false},
      {"Unavailable503", ElasticsearchServer::error_reply(503, "unavailable_shards_exception", "no"), false, false,
       false},
      {"ServerError500", ElasticsearchServer::error_reply(500, "exception", "late"), true, true, false},
      {"ResetAfterSend", HttpReply::close(), true, true, true},
      {"ConnectionRefused", std::nullopt, false, false, false},
  };
  return answers;
}

struct FailedWriteCase {
  FailedWriteKind kind;
  FailedWriteAnswer answer;
};

void PrintTo(const FailedWriteCase& c, std::ostream* out) { *out << c.kind.name << c.answer.name; }

class ElasticsearchDBFailedWriteTest : public ElasticsearchDBTest,
                                       public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(ElasticsearchDBFailedWriteTest, MayStandOnlyWhenTheNodeMayHaveTakenIt) {
  const FailedWriteKind& kind = GetParam().kind;
  const FailedWriteAnswer& answer = GetParam().answer;
  test_support::FaultProxy proxy(server.base_url());
  auto store = make_store({{"host", proxy.base_url()}});
  store->insert({{1.0f, 0.0f}}, {Json{{"data", "kept"}}}, {KEPT_ID});
  if (answer.reply)
    server.inject_fault({.api = kind.api, .reply = *answer.reply, .after_applying = answer.after_applying});
  else
    proxy.go_down();

  std::exception_ptr failure;
  try {
    kind.write(*store);
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure) << "the write did not fail";
  const host::BaseException& error = *host::as_base_exception(failure);
  SCOPED_TRACE(error.class_name() + ": " + error.message());
  EXPECT_EQ(store->write_may_stand(error), answer.may_stand);
  EXPECT_EQ(mem0::write_may_stand(*store, failure), answer.may_stand);
  EXPECT_EQ(store->write_may_still_land(error), answer.may_still_land);
  // Told apart by a mark, the error still names the kind it is, whoever answered.
  if (answer.not_understood) EXPECT_EQ(error.class_name(), kind.not_understood_class);
}

std::vector<FailedWriteCase> failed_write_cases() {
  std::vector<FailedWriteCase> cases;
  for (const FailedWriteKind& kind : failed_write_kinds())
    for (const FailedWriteAnswer& answer : failed_write_answers()) cases.push_back({kind, answer});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FailedWrites, ElasticsearchDBFailedWriteTest, ::testing::ValuesIn(failed_write_cases()),
                         [](const auto& info) { return std::string(info.param.kind.name) + info.param.answer.name; });

}  // namespace
}  // namespace vesk_memory::clients::testing
