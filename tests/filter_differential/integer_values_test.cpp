// Whole numbers past what a double keeps apart: 2**53 - 1, 2**53, 2**53 + 1, 2**63 - 2,
// 2**63 - 1 and -2**63, beside the doubles 1e308 and 0.1, each under "n" of one of alice's
// rows (one row has no "n"). No whole number above 2**63 - 1: the engine's roads take one, in
// a write as in a filter, as its double. Every operator with every value, and
// with doubles at or near them, must select on every store the rows exact arithmetic
// selects: the embedded store and Elasticsearch (listing and search), and the self-hosted
// service's listing, which the library filters itself.
//
// The expected rows come from long double, whose 64-bit significand holds every 64-bit whole
// number and every double exactly, so its comparisons are the exact ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filter_differential/filter_differential_fixture.hpp"
#include "host/json.hpp"
#include "support/memory_server.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::filter_differential {
namespace {

static_assert(std::numeric_limits<long double>::digits >= 64, "the expected rows need an exact 64-bit significand");

constexpr std::int64_t TWO_53 = std::int64_t{1} << 53;
constexpr std::int64_t MAX_64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN_64 = std::numeric_limits<std::int64_t>::min();

// The stored values, one row each; the last row holds no "n".
const std::vector<Json>& stored_values() {
  static const std::vector<Json> values = {TWO_53 - 1, TWO_53, TWO_53 + 1, MAX_64 - 1, MAX_64, MIN_64, 1e308, 0.1};
  return values;
}

std::string row_id(std::size_t index) { return "alice-int-" + std::to_string(index); }
const std::string NO_NUMBER_ROW = "alice-int-none";

// `day`: rows are listed newest first, and no two share a time, so pages agree across stores.
Json payload_of(const std::string& owner, const std::string& id, const std::optional<Json>& n, std::size_t day) {
  const std::string date = (day < 9 ? "2026-03-0" : "2026-03-") + std::to_string(day + 1);
  Json payload = {{"data", owner + ": number row " + id},
                  {"hash", id + "-hash"},
                  {"created_at", date + "T08:00:00+00:00"},
                  {"user_id", owner},
                  {"agent_id", AGENT},
                  {"role", "user"},
                  {"source", owner},
                  {"target", AGENT}};
  if (n) payload["n"] = *n;
  return payload;
}

std::vector<SeedRow> integer_rows() {
  std::vector<SeedRow> rows;
  for (std::size_t i = 0; i < stored_values().size(); ++i) {
    rows.push_back({row_id(i), "alice", payload_of("alice", row_id(i), stored_values()[i], i)});
  }
  rows.push_back({NO_NUMBER_ROW, "alice", payload_of("alice", NO_NUMBER_ROW, std::nullopt, rows.size())});
  // bob holds the same number as one of alice's: no filter reaches it for alice.
  rows.push_back({"bob-int-0", "bob", payload_of("bob", "bob-int-0", TWO_53 + 1, rows.size())});
  return rows;
}

long double exact(const Json& number) {
  if (number.is_number_integer()) return static_cast<long double>(number.get<std::int64_t>());
  return static_cast<long double>(number.get<double>());
}

// Whether a row holding `value` (nothing: no "n") meets `op` with `operand`.
bool exactly_meets(const std::optional<Json>& value, const std::string& op, const Json& operand) {
  if (!value) return op == "ne" || op == "nin";
  const long double v = exact(*value);
  const long double o = exact(operand);
  if (op == "eq" || op == "in") return v == o;
  if (op == "ne" || op == "nin") return v != o;
  if (op == "gt") return v > o;
  if (op == "gte") return v >= o;
  if (op == "lt") return v < o;
  return v <= o;
}

std::set<std::string> expected_ids(const std::string& op, const Json& operand) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < stored_values().size(); ++i) {
    if (exactly_meets(stored_values()[i], op, operand)) ids.insert(row_id(i));
  }
  if (exactly_meets(std::nullopt, op, operand)) ids.insert(NO_NUMBER_ROW);
  return ids;
}

// Every stored value as an operand, and doubles at or next to the whole numbers: 2**53 and
// 2**63 (which 2**63 - 1 rounds to) and -2**63, 2**64, and one past 2**53.
std::vector<Json> operands() {
  std::vector<Json> out = stored_values();
  for (double d : {9007199254740992.0, 9007199254740994.0, 0x1p63, -0x1p63, 0x1p64}) out.push_back(d);
  return out;
}

const char* const OPERATORS[] = {"eq", "ne", "gt", "gte", "lt", "lte", "in", "nin"};

Json condition(const std::string& op, const Json& operand) {
  const Json value = (op == "in" || op == "nin") ? Json::array({operand}) : operand;
  return {{"n", {{op, value}}}};
}

// The self-hosted service holding alice's and bob's rows as they are stored there.
void seed_service(test_support::MemoryServer& server, const std::vector<SeedRow>& rows) {
  for (const SeedRow& row : rows) {
    Json metadata = {{"source", row.owner}, {"target", AGENT}, {"role", "user"}};
    if (row.payload.contains("n")) metadata["n"] = row.payload["n"];
    server.seed({{"id", row.id}, {"memory", row.payload["data"]}, {"user_id", row.owner}, {"metadata", std::move(metadata)}});
  }
}

class IntegerValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _stores = new TwoStores({}, integer_rows());
    seed_service(_stores->servers().memory, _stores->rows());
    _service = new MemoryManager({.api_key = "server-key", .host = _stores->servers().memory.host()});
  }
  static void TearDownTestSuite() {
    try {
      _stores->run(_service->aclose());
    } catch (...) {
    }
    delete _service;
    delete _stores;
  }

  static Outcome service_list(const Json& metadata) {
    Outcome outcome;
    try {
      for (const auto& row : _stores->run(_service->list_memories(
               {.user_id = "alice", .agent_id = AGENT, .metadata = metadata, .page_size = 1000}))) {
        outcome.ids.insert(row.id);
      }
    } catch (const host::BaseException& e) {
      outcome.error = e.class_name();
    }
    return outcome;
  }

  // The service's search, asked words every row holds: the memory server stand-in scores by
  // words and leaves out a row that holds none.
  static Outcome service_search(const Json& metadata) {
    Outcome outcome;
    try {
      for (const auto& row : _stores->run(_service->search(
               {.query = "number row", .user_id = "alice", .agent_id = AGENT, .metadata = metadata, .top_k = 100}))) {
        outcome.ids.insert(row.id);
      }
    } catch (const host::BaseException& e) {
      outcome.error = e.class_name();
    }
    return outcome;
  }

  static TwoStores* _stores;
  static MemoryManager* _service;
};

TwoStores* IntegerValues::_stores = nullptr;
MemoryManager* IntegerValues::_service = nullptr;

TEST_F(IntegerValues, EveryStoreSelectsWhatExactArithmeticSelects) {
  for (const Json& operand : operands()) {
    for (const std::string op : OPERATORS) {
      const Json metadata = condition(op, operand);
      const Outcome expected{expected_ids(op, operand), {}, std::nullopt};
      EXPECT_EQ(_stores->list(Store::memory, "alice", metadata), expected) << "memory list " << metadata.dump();
      EXPECT_EQ(_stores->list(Store::elasticsearch, "alice", metadata), expected)
          << "elasticsearch list " << metadata.dump();
      EXPECT_EQ(_stores->search(Store::memory, "alice", metadata), expected) << "memory search " << metadata.dump();
      EXPECT_EQ(_stores->search(Store::elasticsearch, "alice", metadata), expected)
          << "elasticsearch search " << metadata.dump();
      EXPECT_EQ(service_list(metadata), expected) << "self-hosted list " << metadata.dump();
      EXPECT_EQ(service_search(metadata), expected) << "self-hosted search " << metadata.dump();
    }
  }
}

// A delete by scope takes exactly the rows the filter selects on both stores, and leaves every
// other row stored: a row the index took in by its double is never deleted.
TEST_F(IntegerValues, DeletesTakeExactlyTheSelectedRows) {
  const Json cases[] = {condition("eq", TWO_53 + 1), condition("ne", TWO_53), condition("lt", TWO_53 + 1),
                        condition("in", MAX_64), condition("nin", MAX_64 - 1), condition("gte", 9007199254740992.0)};
  for (const Json& metadata : cases) {
    const std::string op = metadata["n"].begin().key();
    const Json& value = metadata["n"].begin().value();
    const std::set<std::string> selected = expected_ids(op, value.is_array() ? value[0] : value);
    for (Store store : {Store::memory, Store::elasticsearch}) {
      SCOPED_TRACE(std::string(name_of(store)) + " " + metadata.dump());
      const Outcome deleted = _stores->delete_by_scope(store, "alice", metadata);
      EXPECT_EQ(deleted, (Outcome{selected, {}, std::nullopt}));
      std::set<std::string> left = _stores->all_ids();
      for (const std::string& id : selected) left.erase(id);
      EXPECT_EQ(_stores->stored_ids(store), left);
      _stores->restore();
    }
  }
}

// A page of an Elasticsearch listing whose query takes in rows the filter drops is still full,
// and the next page starts where it ended (no row twice, none left out): "lt 2**53 + 1" asks the index for every row at
// 2**53 (its double) and below, which takes in the row of 2**53 + 1 between the rows it keeps.
TEST_F(IntegerValues, ElasticsearchPagesStayFullWhenTheFilterDropsRows) {
  const Json metadata = {{"n", {{"lt", TWO_53 + 1}}}};
  const std::set<std::string> all = expected_ids("lt", Json(TWO_53 + 1));
  ASSERT_EQ(all.size(), 4u);
  std::set<std::string> seen;
  for (int page = 1; page <= 3; ++page) {
    const Outcome elasticsearch = _stores->list_page(
        Store::elasticsearch, {.user_id = "alice", .agent_id = AGENT, .metadata = metadata, .page = page, .page_size = 2});
    EXPECT_EQ(elasticsearch.error, std::nullopt) << "page " << page;
    EXPECT_EQ(elasticsearch.ids.size(), page < 3 ? 2u : 0u) << "page " << page;
    for (const std::string& id : elasticsearch.ids) EXPECT_TRUE(seen.insert(id).second) << id << " again on page " << page;
  }
  EXPECT_EQ(seen, all);
}

// A search for k neighbours whose kNN filter takes in a row the filter drops still answers k
// rows when that many match: every row here is an equal neighbour, so the dropped row may
// take any of the k places.
TEST_F(IntegerValues, ElasticsearchSearchesStayFullWhenTheFilterDropsRows) {
  const Json metadata = {{"n", {{"lt", TWO_53 + 1}}}};
  const std::set<std::string> matching = expected_ids("lt", Json(TWO_53 + 1));
  for (std::int64_t k = 1; k <= 6; ++k) {
    clients::SearchArgs args{.query = "memory",
                             .user_id = "alice",
                             .agent_id = AGENT,
                             .metadata = metadata,
                             .threshold = std::nullopt,
                             .top_k = k};
    std::set<std::string> ids;
    for (const auto& row : _stores->run(_stores->manager(Store::elasticsearch).search(std::move(args)))) ids.insert(row.id);
    EXPECT_EQ(ids.size(), std::min<std::size_t>(static_cast<std::size_t>(k), matching.size())) << "top_k " << k;
    for (const std::string& id : ids) EXPECT_TRUE(matching.contains(id)) << id << " for top_k " << k;
  }
}

}  // namespace
}  // namespace vesk_memory::filter_differential
