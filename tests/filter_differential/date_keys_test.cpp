// The keys the index maps as dates ("created_at", "updated_at", "retrieved_at"): a date field
// reads a year, a year and month, an hour without minutes, a "," fraction, an offset without
// its colon and numbers as instants, where the filters compare such texts by their bytes and
// numbers only with numbers. Both stores must select the same rows; where the index cannot tell
// which rows the filter selects, the Elasticsearch store refuses the filter (and deletes
// nothing) instead of answering with other rows.
//
// bob's rows hold the forms the library writes ("+00:00" with or without microseconds, "Z" with
// milliseconds) and other filter date-times (offsets, a bare date, finer fractions): every filter
// is answered for him. alice's rows hold, beside those, the forms an earlier writer may have
// left: the filters on her rows are answered where those values cannot change the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "filter_differential/filter_differential_fixture.hpp"
#include "support/settle.hpp"
#include "host/errors.hpp"
#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"

namespace vesk_memory::filter_differential {
namespace {

SeedRow date_keys_row(const std::string& owner, int index, Json dates) {
  Json payload = {{"data", owner + ": dated memory " + std::to_string(index)},
                  {"hash", owner + "-dated-" + std::to_string(index)},
                  {"user_id", owner},
                  {"agent_id", AGENT},
                  {"role", "user"},
                  {"source", owner},
                  {"target", AGENT}};
  for (const auto& [key, value] : dates.items()) payload[key] = value;
  // "<owner>-0" is among the ids every delete by ids names for the other owner too.
  return {owner + "-" + std::to_string(index), owner, std::move(payload)};
}

std::vector<SeedRow> date_keys_rows() {
  return {
      date_keys_row("alice", 0,
                    {{"created_at", "2026-03-01T08:00:00+00:00"},
                     {"updated_at", "2026-03-01T08:00:00.123456+00:00"},
                     {"retrieved_at", "2026-03-01T08:00:00.123Z"}}),
      date_keys_row("alice", 1,
                    {{"created_at", "2024"}, {"updated_at", "2026-03-01T10"}, {"retrieved_at", "2026-03-02T08:00:00.000Z"}}),
      date_keys_row("alice", 2, {{"created_at", "2026-03-01T09:00+0100"}, {"updated_at", 1772352000000LL}}),
      date_keys_row("alice", 3,
                    {{"created_at", 2026}, {"updated_at", "2026-03-01T08:00:00,5Z"}, {"retrieved_at", nullptr}}),
      date_keys_row("alice", 4,
                    {{"created_at", "2026-03"},
                     {"updated_at", "1772352000000"},
                     {"retrieved_at", "2026-03-01T09:00:00.5+01:00"}}),
      date_keys_row("bob", 0,
                    {{"created_at", "2026-03-01T08:00:00+00:00"},
                     {"updated_at", "2026-03-01T08:00:00.123456+00:00"},
                     {"retrieved_at", "2026-03-01T08:00:00.123Z"}}),
      date_keys_row("bob", 1,
                    {{"created_at", "2026-03-02T08:00:00+00:00"},
                     {"updated_at", "2026-03-02T09:30:00.5+01:00"},
                     {"retrieved_at", "2026-03-02T08:00:00.000Z"}}),
      // The instant of bob-0's creation at another offset.
      date_keys_row("bob", 2, {{"created_at", "2026-03-01T09:00:00+01:00"}, {"updated_at", "2026-03-01"}}),
      date_keys_row("bob", 3,
                    {{"created_at", "2026-02-28T23:59:59.9999999-05:00"},
                     {"updated_at", "2026-03-03T00:00Z"},
                     {"retrieved_at", nullptr}}),
      // Within bob-0's millisecond: both keep dates to the millisecond.
      date_keys_row("bob", 4,
                    {{"created_at", "2026-03-01T08:00:00.000001+00:00"},
                     {"updated_at", "2026-03-01T08:00:00.1239+00:00"},
                     {"retrieved_at", "2026-03-01T08:00:00.1234Z"}}),
  };
}

struct DateKeysCase {
  const char* name;
  Json metadata;
  // Whether the Elasticsearch store refuses the filter for alice, whose rows hold values it
  // cannot tell apart; for bob every filter is answered.
  bool refused_for_alice = false;
};

void PrintTo(const DateKeysCase& c, std::ostream* os) { *os << c.name; }

Json date_keys_either_timestamp_from(const char* bound) {
  return {{"OR", Json::array({Json{{"created_at", {{"gte", bound}}}}, Json{{"updated_at", {{"gte", bound}}}}})}};
}

const DateKeysCase DATE_KEYS_CASES[] = {
    // A filter date-time bound compares as an instant with the values in that form, whatever
    // their offset or fraction digits.
    {"CreatedFromAnInstant", {{"created_at", {{"gte", "2026-03-01T08:00:00+00:00"}}}}, true},
    {"CreatedAfterAnInstant", {{"created_at", {{"gt", "2026-03-01T08:00:00Z"}}}}, true},
    {"UpdatedBeforeAnotherOffset", {{"updated_at", {{"lt", "2026-03-02T09:00:00+01:00"}}}}, true},
    {"UpdatedAtMostADate", {{"updated_at", {{"lte", "2026-03-01"}}}}, true},
    {"RetrievedAfterFourFractionDigits", {{"retrieved_at", {{"gt", "2026-03-01T08:00:00.1234Z"}}}}},
    {"RetrievedBetween", {{"retrieved_at", {{"gte", "2026-03-01T08:00:00.123Z"}, {"lt", "2026-03-02T08:00Z"}}}}},
    {"EitherTimestampFrom", date_keys_either_timestamp_from("2026-03-01T08:30:00+00:00"), true},
    // A bound in another form compares as a text with every text, and never with a number.
    {"CreatedFromAYear", {{"created_at", {{"gte", "2026"}}}}, true},
    {"CreatedBeforeAYearAndMonth", {{"created_at", {{"lt", "2026-03"}}}}, true},
    {"UpdatedAfterAnHour", {{"updated_at", {{"gt", "2026-03-01T10"}}}}},
    {"CreatedBeforeACommaFraction", {{"created_at", {{"lt", "2026-03-01T08:00:00,5Z"}}}}, true},
    {"CreatedFromAnOffsetWithoutColon", {{"created_at", {{"gte", "2026-03-01T09:00+0100"}}}}},
    {"UpdatedAfterAWord", {{"updated_at", {{"gt", "yesterday"}}}}},
    {"RetrievedBeforeALetter", {{"retrieved_at", {{"lt", "Z"}}}}},
    // A number bound compares with numbers only.
    {"CreatedAfterANumber", {{"created_at", {{"gt", 2000}}}}, true},
    {"UpdatedBeforeANumber", {{"updated_at", {{"lt", 1}}}}, true},
    {"RetrievedAfterANumber", {{"retrieved_at", {{"gt", 0}}}}},
    // Equality is of the value as written: the same instant at another offset is another text.
    {"CreatedEqualsAsWritten", {{"created_at", "2026-03-01T08:00:00+00:00"}}},
    {"CreatedEqualsAtAnotherOffset", {{"created_at", "2026-03-01T09:00:00+01:00"}}},
    {"CreatedEqualsAYear", {{"created_at", "2024"}}, true},
    {"CreatedEqualsANumber", {{"created_at", 2026}}, true},
    {"UpdatedEqualsAMillisecondsText", {{"updated_at", "1772352000000"}}, true},
    {"CreatedNotAsWritten", {{"created_at", {{"ne", "2026-03-01T08:00:00+00:00"}}}}},
    {"CreatedInDates", {{"created_at", {{"in", Json::array({"2026-03-01", "2026-03-02T08:00:00+00:00"})}}}}},
    {"CreatedNotInANumberAndAYear", {{"created_at", {{"nin", Json::array({2026, "2024"})}}}}, true},
    {"RetrievedEqualsANumber", {{"retrieved_at", 0}}},
    // Substrings are of texts only.
    {"CreatedContainsAnHour", {{"created_at", {{"contains", "T08"}}}}},
    {"CreatedContainsAnHourFolded", {{"created_at", {{"icontains", "t08"}}}}},
    {"CreatedContainsDigitsOfANumber", {{"created_at", {{"contains", "20"}}}}, true},
    {"UpdatedContainsAComma", {{"updated_at", {{"contains", ","}}}}},
    {"RetrievedContainsZulu", {{"retrieved_at", {{"icontains", "z"}}}}},
    // Null is an absent key or a null value.
    {"RetrievedNull", {{"retrieved_at", nullptr}}},
    {"RetrievedNotNull", {{"retrieved_at", {{"ne", nullptr}}}}},
    {"UpdatedInNullOrADate", {{"updated_at", {{"in", Json::array({nullptr, "2026-03-01"})}}}}},
};

class DateKeys : public SharedStoresSuite<DateKeysCase, date_keys_rows> {};

// A search writes "retrieved_at" on the memories it returned, a moment later, where the store
// keeps it: waits for those writes, so the seed rows can be written again after them.
void date_keys_await_retrieval_touches(TwoStores& stores, Store store, const std::set<std::string>& returned) {
  std::map<std::string, Json> seeded;
  for (const SeedRow& row : stores.rows()) seeded[row.id] = row.payload.value("retrieved_at", Json());
  const auto deadline = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
  for (const std::string& id : returned) {
    for (;;) {
      const auto row = stores.vector_store(store).get(id);
      if (!row || row->payload->value("retrieved_at", Json()) != seeded[id]) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the search's retrieved_at write never came for " << id;
        return;
      }
      stores.run(host::sleep(std::chrono::milliseconds(10)));
    }
  }
}

TEST_P(DateKeys, BothStoresSelectTheSameRowsOrTheIndexRefuses) {
  const DateKeysCase& c = GetParam();
  TwoStores& stores = shared_stores();
  expect_same_rows_or_refusal(
      stores, c.metadata, [&](const std::string& owner) { return c.refused_for_alice && owner == "alice"; },
      [&](const std::set<std::string>& returned) {
        date_keys_await_retrieval_touches(stores, Store::elasticsearch, returned);
      });
}

INSTANTIATE_TEST_SUITE_P(FilterDifferential, DateKeys, ::testing::ValuesIn(DATE_KEYS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal is the store's ValueError naming the key, and says why.
TEST(DateKeysRefusal, TheErrorNamesTheKeyAndTheValues) {
  TwoStores stores({}, date_keys_rows());
  const struct {
    Json filters;
    const char* key_named;
    const char* why;
  } refusals[] = {
      {{{"user_id", "alice"}, {"created_at", {{"gte", "2026-03-01T00:00:00Z"}}}},
       "Filter on 'created_at' cannot be answered exactly",
       "reads as dates but the filters compare as texts"},
      {{{"user_id", "alice"}, {"updated_at", 1772352000000LL}},
       "Filter on 'updated_at' cannot be answered exactly",
       "may hold numbers"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.filters.dump());
    try {
      stores.vector_store(Store::elasticsearch).list({.filters = refusal.filters, .limit = 100});
      ADD_FAILURE() << "the filter was answered";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(refusal.key_named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(refusal.why), std::string::npos) << e.what();
    }
  }
}

// Every filter date-time form is answered with the engine's rows, and every other form a date
// field reads makes a date-time range refused: one owner per form, so each refusal looks at
// that form alone.
TEST(DateKeysForms, EveryFilterDateTimeIsAnsweredAndEveryOtherDateIsRefused) {
  std::vector<Json> filter_forms;
  for (const char* zone : {"", "Z", "+00:00", "-05:30", "+14:00"}) {
    std::vector<std::string> times = {"T08:00", "T08:00:00"};
    for (int digits = 1; digits <= 9; ++digits) times.push_back("T08:00:00." + std::string(digits, '7'));
    for (const std::string& time : times) filter_forms.push_back("2026-03-01" + time + zone);
  }
  filter_forms.push_back("2026-03-01");
  filter_forms.push_back("2025-12-31");
  const std::vector<Json> other_forms = {
      "2026", "2026-03", "2026-03-01T08", "2026-03-01T08Z", "2026-03-01T08+01", "2026-03-01T08-05:00",
      "2026-03-01T08:00+01", "2026-03-01T08:00+0100", "2026-03-01T08:00:00-0530", "2026-03-01T08:00:00,5",
      "2026-03-01T08:00:00,123456789Z", "0000-01-01", "1772352000000",
      1772352000000LL, 2026, 17.5};
  TwoStores stores({}, date_keys_rows());
  auto& store = stores.vector_store(Store::elasticsearch);
  std::vector<std::pair<std::string, Json>> owners;
  for (const Json& form : filter_forms) owners.emplace_back("form-" + std::to_string(owners.size()), form);
  const std::size_t others_from = owners.size();
  for (const Json& form : other_forms) owners.emplace_back("form-" + std::to_string(owners.size()), form);
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (const auto& [owner, form] : owners) {
    vectors.emplace_back(DIMS, 1.0f);
    payloads.push_back({{"data", "dated"}, {"user_id", owner}, {"created_at", form}});
    ids.push_back(owner);
  }
  store.insert(vectors, payloads, ids);
  for (const char* bound : {"2026-03-01T08:00:00.777Z", "2026-03-01T03:00:00-05:00", "2026-03-01"}) {
    for (std::size_t i = 0; i < owners.size(); ++i) {
      const auto& [owner, form] = owners[i];
      SCOPED_TRACE(form.dump() + " from " + bound);
      const Json filters = {{"user_id", owner}, {"created_at", {{"gte", bound}}}};
      const bool engine_selects = mem0::Filter::compile(filters).matches(payloads[i]);
      try {
        const auto rows = store.list({.filters = filters, .limit = 10});
        EXPECT_LT(i, others_from) << "answered";
        EXPECT_EQ(rows.size(), engine_selects ? 1u : 0u);
      } catch (const host::ValueError& e) {
        EXPECT_GE(i, others_from) << e.what();
      }
    }
  }
}

// No caller road writes the date keys: they are the library's, so an add or update naming one
// leaves it out and the library's value stands. So the forms only an earlier writer leaves never
// reach an index through the library.
TEST(DateKeysWrites, ACallersDateKeysNeverReachTheIndex) {
  TwoStores stores({}, date_keys_rows());
  const char* const date_keys[] = {"created_at", "updated_at", "retrieved_at"};
  for (const char* date_key : date_keys) {
    const Json odd = {{"topic", "tea"}, {date_key, "2024"}};
    for (Store store : {Store::memory, Store::elasticsearch}) {
      SCOPED_TRACE(std::string(name_of(store)) + " " + date_key);
      const auto added = stores.run(stores.manager(store).add(
          {.user_id = "bob",
           .agent_id = AGENT,
           .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("bob likes tea")},
           .metadata = odd,
           .infer = false}));
      EXPECT_EQ(added.size(), 1u);
      EXPECT_TRUE(stores.run(stores.manager(store).update(
                                 {.memory_id = "bob-0", .metadata = odd, .user_id = "bob", .agent_id = AGENT}))
                      .has_value());
    }
  }
  for (Store store : {Store::memory, Store::elasticsearch}) {
    SCOPED_TRACE(name_of(store));
    const auto rows = stores.vector_store(store).list({.filters = Json{{"user_id", "bob"}}, .limit = 100});
    EXPECT_EQ(rows.size(), stores.rows_of("bob").size() + std::size(date_keys)) << "one memory added per key";
    for (const auto& row : rows) {
      const Json& payload = *row.payload;
      for (const char* key : date_keys) {
        const Json value = payload.value(key, Json());
        EXPECT_TRUE(value.is_null() ||
                    (value.is_string() && mem0::filter_instant_millis(value.get_ref<const std::string&>())))
            << row.id << " " << key << ": " << value.dump();
        EXPECT_NE(value, "2024") << row.id << " " << key;
      }
    }
    EXPECT_EQ(stores.vector_store(store).get("bob-0")->payload->value("created_at", Json()),
              "2026-03-01T08:00:00+00:00");
  }
}

// A value the date field of a date key cannot read makes Elasticsearch refuse the whole
// document: the store refuses the write before sending it, naming the key, and exactly where
// the index itself would refuse (each value is also tried on a bare index of the same mapping).
TEST(DateKeysWrites, AValueTheDateFieldCannotReadIsRefusedBeforeSending) {
  TwoStores stores({}, date_keys_rows());
  const auto& target = stores.elasticsearch_target();
  const std::string bare = target.index("date-keys-bare");
  Json bare_body = Json::object();
  bare_body["mappings"]["properties"]["metadata"]["properties"] = clients::DEFAULT_METADATA_MAPPING_PROPERTIES();
  target.client().indices().create({.index = bare, .body = std::move(bare_body)});
  const struct {
    const char* key;
    Json value;
    bool readable;
  } values[] = {
      {"created_at", "2026-03-01T08:00:00+00:00", true},
      {"created_at", "2024", true},
      {"updated_at", "2026-03-01T10,5", false},
      {"updated_at", "2026-03-01T10:00:00,5+0100", true},
      {"retrieved_at", "1772352000000", true},
      {"retrieved_at", 1772352000000LL, true},
      {"created_at", Json::array({"2026-03-01", "2024-06"}), true},
      {"created_at", Json::array({Json::array({"2026-03-01"}), "2024-06"}), true},
      {"created_at", nullptr, true},
      {"created_at", "yesterday", false},
      {"updated_at", "2026-13-01", false},
      {"updated_at", "2026-02-29", false},
      {"retrieved_at", "2026-03-01T10:00+19:00", false},
      {"retrieved_at", "2026-03-01 10:00", false},
      {"created_at", true, false},
      {"created_at", Json{{"at", "2026-03-01"}}, false},
      {"updated_at", Json::array({"2026-03-01", "soon"}), false},
  };
  auto& store = stores.vector_store(Store::elasticsearch);
  const std::vector<float> vector(DIMS, 1.0f);
  for (const auto& c : values) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    const Json payload = {{"data", "dated"}, {"user_id", "bob"}, {c.key, c.value}};
    bool cluster_reads = true;
    try {
      target.client().index({.index = bare, .id = "probe", .document = {{"metadata", payload}}});
    } catch (const elasticsearch::BadRequestError&) {
      cluster_reads = false;
    }
    EXPECT_EQ(cluster_reads, c.readable) << "the index itself";
    const auto refusal_of = [](const std::function<void()>& write) -> std::string {
      try {
        write();
      } catch (const host::ValueError& e) {
        return e.what();
      }
      return "";
    };
    const std::string inserted = refusal_of([&] { store.insert({vector}, {payload}, {"bob-written"}); });
    const std::string updated = refusal_of([&] { store.update("bob-0", std::nullopt, payload); });
    if (c.readable) {
      EXPECT_EQ(inserted, "");
      EXPECT_EQ(updated, "");
    } else {
      const std::string named = "' holds a value its date field does not read";
      EXPECT_EQ(inserted.rfind("Elasticsearch cannot store memory 'bob-written': metadata key '" + std::string(c.key) +
                                   named, 0), 0u) << inserted;
      EXPECT_EQ(updated.rfind("Elasticsearch cannot store memory 'bob-0': metadata key '" + std::string(c.key) + named,
                              0), 0u) << updated;
      EXPECT_FALSE(store.get("bob-written").has_value()) << "nothing of a refused memory is stored";
      EXPECT_EQ(*store.get("bob-0")->payload, stores.rows().at(5).payload) << "a refused update changes nothing";
    }
    stores.restore(Store::elasticsearch);
    if (store.get("bob-written")) store.delete_("bob-written");
  }
}

}  // namespace
}  // namespace vesk_memory::filter_differential
