#include "vesk_memory/utils/metadata.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::utils {
namespace {

using host::Json;

TEST(AdmitCallerMemoryMetadata, KeepsEveryEntryInOrder) {
  const std::optional<Json> given = Json{{"b", 1}, {"a", "x"}, {"Retrieved_At", 2}, {"nested", {{"hash", 1.5}}}};
  const AdmittedMetadata admitted = admit_caller_memory_metadata(given);
  ASSERT_TRUE(admitted.metadata.has_value());
  // dump() shows the order as well as the content.
  EXPECT_EQ(admitted.metadata->dump(), R"({"b":1,"a":"x","Retrieved_At":2,"nested":{"hash":1.5}})");
  EXPECT_TRUE(admitted.dropped.empty());
}

TEST(AdmitCallerMemoryMetadata, NothingStaysNothingAndEmptyStaysAMapping) {
  EXPECT_EQ(admit_caller_memory_metadata(std::nullopt).metadata, std::nullopt);
  EXPECT_EQ(admit_caller_memory_metadata(Json(nullptr)).metadata, std::nullopt);
  const auto empty = admit_caller_memory_metadata(Json::object()).metadata;
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_object());
  EXPECT_TRUE(empty->empty());
}

// Metadata that is not a mapping is the caller's mistake, named: never a foreign failure deep
// inside a store. The braced C++ pair, which nlohmann reads as a list of two, is shown its
// unambiguous spelling.
TEST(RefuseUnlessMetadataMapping, EveryKindButAMappingIsRefusedNamingMetadata) {
  struct Case {
    const char* name;
    Json metadata;
    const char* kind;
    bool shows_the_mapping_spelling;
  };
  const std::optional<Json> braced_pair = {{"topic", "food"}};  // what `.metadata = {{"topic", "food"}}` makes
  const Case cases[] = {
      {"the braced pair", *braced_pair, "list", true},
      {"a list of tags", Json::array({"tea", "chess", "food"}), "list", false},
      {"a list of one pair", Json::array({Json::array({"topic", "food"})}), "list", false},
      {"a text", Json("food"), "text", false},
      {"an integer", Json(7), "number", false},
      {"a float", Json(0.5), "number", false},
      {"a boolean", Json(true), "boolean", false},
  };
  ASSERT_TRUE(braced_pair->is_array());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool through_the_write_admission : {false, true}) {
      try {
        if (through_the_write_admission) admit_caller_memory_metadata(c.metadata);
        else refuse_unless_metadata_mapping(c.metadata);
        ADD_FAILURE() << "expected MemoryInputError";
      } catch (const MemoryInputError& e) {
        EXPECT_TRUE(e.message().starts_with("metadata must be a mapping of keys to values, got a " + std::string(c.kind)))
            << e.message();
        EXPECT_EQ(e.message().find("host::Json::object({{") != std::string::npos, c.shows_the_mapping_spelling)
            << e.message();
        EXPECT_EQ(e.message().find("food"), std::string::npos) << "the value is echoed: " << e.message();
        EXPECT_EQ(e.debug_info().value("argument", ""), "metadata");
        EXPECT_EQ(e.debug_info().value("got", ""), c.kind);
      }
    }
  }
  for (const std::optional<Json>& accepted : {std::optional<Json>(), std::optional<Json>(Json(nullptr)),
                                              std::optional<Json>(Json::object()), std::optional<Json>(Json{{"a", 1}})}) {
    EXPECT_NO_THROW(refuse_unless_metadata_mapping(accepted));
  }
}

// The keys of the library's record, and the importance entries where the importance argument
// writes them, are left out and listed in the caller's order; everything else stays in its
// place: the owner's keys (settled once the memory's own values are known), the same words in
// another letter case, and any key of a nested mapping.
TEST(AdmitCallerMemoryMetadata, LeavesOutTheRecordKeysAndTheImportanceEntriesTheArgumentWrites) {
  Json given = Json::object();
  for (std::string_view key : MEMORY_IMPORTANCE_METADATA_KEYS) given[std::string(key)] = true;
  given["topic"] = "tea";
  for (std::string_view key : MEMORY_RECORD_METADATA_KEYS) given[std::string(key)] = "2025-01-01T00:00:00Z";
  for (std::string_view key : MEMORY_OWNER_METADATA_KEYS) given[std::string(key)] = "someone";
  given["Hash"] = "the caller's";
  given["nested"] = {{"hash", 1}, {"is_important", false}};

  Json kept{{"topic", "tea"}};
  for (std::string_view key : MEMORY_OWNER_METADATA_KEYS) kept[std::string(key)] = "someone";
  kept["Hash"] = "the caller's";
  kept["nested"] = given["nested"];
  std::vector<std::string> record(MEMORY_RECORD_METADATA_KEYS.begin(), MEMORY_RECORD_METADATA_KEYS.end());
  std::vector<std::string> both{"is_important", "mark_important_at"};
  both.insert(both.end(), record.begin(), record.end());

  const AdmittedMetadata by_argument = admit_caller_memory_metadata(given, ImportanceEntries::by_argument);
  EXPECT_EQ(by_argument.metadata, kept);
  EXPECT_EQ(by_argument.dropped, both);

  const AdmittedMetadata caller_may_set = admit_caller_memory_metadata(given, ImportanceEntries::caller_may_set);
  Json with_importance{{"is_important", true}, {"mark_important_at", true}};
  for (const auto& [key, value] : kept.items()) with_importance[key] = value;
  EXPECT_EQ(caller_may_set.metadata->dump(), with_importance.dump());  // the order too
  EXPECT_EQ(caller_may_set.dropped, record);
}

TEST(DroppedKeysWarning, NamesTheKeysOnlyAndNothingForNone) {
  EXPECT_EQ(dropped_keys_warning({}), std::nullopt);
  EXPECT_EQ(dropped_keys_warning({"hash", "retrieved_at"}),
            "Metadata keys of the library's own left out of the write: hash, retrieved_at (the library's values "
            "stand)");
}

// A read shows a row's identifiers at its top level and its stored metadata lifted over them;
// "metadata" is only ever the stored metadata's own entry.
TEST(MemoryOwnerValues, AreTheOwnerKeysAsAReadShowsThem) {
  const Json row{{"id", "m1"},
                 {"user_id", "a"},
                 {"agent_id", "u"},
                 {"role", "assistant"},
                 {"run_id", nullptr},
                 {"hash", "h"},
                 {"metadata", {{"source", "a"}, {"target", "u"}, {"user_id", "a2"}, {"topic", "tea"}}}};
  EXPECT_EQ(memory_owner_values(row),
            (Json{{"source", "a"}, {"target", "u"}, {"role", "assistant"}, {"user_id", "a2"}, {"agent_id", "u"}}));
  const Json bagged{{"metadata", {{"metadata", {{"user_id", "x"}}}}}};
  EXPECT_EQ(memory_owner_values(bagged), (Json{{"metadata", {{"user_id", "x"}}}}));
  EXPECT_EQ(memory_owner_values(Json{{"metadata", {{"topic", "tea"}}}}), Json::object());
  EXPECT_EQ(memory_owner_values(Json("no row")), Json::object());
}

// An owner's key passes, and leaves the metadata, when its value is the own of every memory the
// write places (absent and null alike); any other value is refused naming the key, never the
// value. The caller's other entries stay in their order.
TEST(SettleOwnerKeys, AcceptsTheMemorysOwnValuesOnlyAndLeavesThemOut) {
  const Json user_lane{{"source", "u"}, {"target", "a"}, {"role", "user"}, {"user_id", "u"}, {"agent_id", "a"}};
  const Json assistant_lane{{"source", "a"}, {"target", "u"}, {"role", "assistant"}, {"user_id", "a"}, {"agent_id", "u"}};
  struct Case {
    const char* name;
    Json metadata;
    std::vector<Json> owners;
    std::optional<Json> settled;       // nothing: refused
    const char* refused_key = "";
  };
  const Case cases[] = {
      {"the lane's own", Json{{"b", 1}, {"role", "user"}, {"source", "u"}, {"a", 2}, {"run_id", nullptr}}, {user_lane},
       Json{{"b", 1}, {"a", 2}}},
      {"no owner key", Json{{"b", 1}, {"a", 2}}, {user_lane}, Json{{"b", 1}, {"a", 2}}},
      {"another user", Json{{"topic", "t"}, {"user_id", "mallory"}}, {user_lane}, std::nullopt, "user_id"},
      {"the other lane's", Json{{"role", "assistant"}}, {user_lane}, std::nullopt, "role"},
      {"a key the memory has not", Json{{"actor_id", "u"}}, {user_lane}, std::nullopt, "actor_id"},
      {"a nested bag", Json{{"metadata", Json::object()}}, {user_lane}, std::nullopt, "metadata"},
      {"a text for a number", Json{{"role", 1}}, {Json{{"role", "1"}}}, std::nullopt, "role"},
      {"one lane's of two", Json{{"source", "u"}}, {user_lane, assistant_lane}, std::nullopt, "source"},
      {"the pair both lanes share", Json{{"agent_id", "a"}}, {user_lane, Json{{"agent_id", "a"}}}, Json::object()},
      {"no memory to hold them to", Json{{"user_id", "mallory"}, {"b", 1}}, {}, Json{{"b", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::optional<Json> settled = settle_owner_keys(c.metadata, c.owners);
      ASSERT_TRUE(c.settled.has_value()) << "settled";
      EXPECT_EQ(settled->dump(), c.settled->dump());
    } catch (const MemoryInputError& e) {
      ASSERT_FALSE(c.settled.has_value()) << e.message();
      EXPECT_EQ(e.message(), "metadata key '" + std::string(c.refused_key) +
                                 "' differs from the memory's own; it would move the memory to another owner or lane");
      EXPECT_EQ(e.debug_info().value("metadata_key", ""), c.refused_key);
      EXPECT_EQ(e.debug_info().value("error_type", ""), "moves_memory");
      EXPECT_EQ(e.message().find("mallory"), std::string::npos);
    }
  }
  EXPECT_EQ(settle_owner_keys(std::nullopt, {}), std::nullopt);
}

// inf, -inf and NaN have no JSON form: each is refused wherever it stands, naming its place;
// every finite number passes, the extremes included.
TEST(AdmitCallerMemoryMetadata, RefusesNumbersJsonCannotCarryNamingTheirPlace) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double bad : {inf, -inf, nan}) {
    const std::pair<Json, std::string> places[] = {
        {Json{{"score", bad}}, "score"},
        {Json{{"a", {{"b", bad}}}}, "a.b"},
        {Json{{"scores", {1.5, {{"x", bad}}}}}, "scores[1].x"},
        {Json{{"ok", 1}, {"list", Json::array({Json::array({bad})})}}, "list[0][0]"},
    };
    for (const auto& [metadata, path] : places) {
      SCOPED_TRACE(metadata.dump());
      try {
        admit_caller_memory_metadata(metadata);
        ADD_FAILURE() << "expected MemoryInputError";
      } catch (const MemoryInputError& e) {
        EXPECT_EQ(e.message(), "metadata value of '" + path + "' is not a finite number; JSON has no inf, -inf or NaN");
        EXPECT_EQ(e.debug_info().value("metadata_key", ""), path);
        EXPECT_EQ(e.debug_info().value("error_type", ""), "non_finite_number");
      }
    }
  }
  const Json finite{{"max", std::numeric_limits<double>::max()},
                    {"min", -std::numeric_limits<double>::max()},
                    {"tiny", std::numeric_limits<double>::denorm_min()},
                    {"zero", -0.0}};
  EXPECT_EQ(admit_caller_memory_metadata(finite).metadata, finite);
}

// Metadata `levels` deep: the top-level mapping, then under its "k" one mapping (or list)
// inside the other.
Json nested(std::size_t levels, bool lists) {
  Json value = lists ? Json::array() : Json::object();
  for (std::size_t level = levels; level > 2; --level) {
    Json outer = lists ? Json::array() : Json::object();
    if (lists) {
      outer.push_back(std::move(value));
    } else {
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  Json top = Json::object();
  top["k"] = std::move(value);
  return top;
}

// The deepest metadata admitted is MAX_CALLER_JSON_DEPTH levels; one more is refused naming the
// first place past the limit, and so is any depth beyond, without walking it (a hundred thousand levels
// would overflow a recursive walk's stack).
TEST(AdmitCallerMemoryMetadata, AdmitsNestingUpToTheLimitAndRefusesItPastNamingThePlace) {
  for (const bool lists : {false, true}) {
    SCOPED_TRACE(lists ? "lists" : "mappings");
    const Json at_limit = nested(MAX_CALLER_JSON_DEPTH, lists);
    EXPECT_EQ(admit_caller_memory_metadata(at_limit).metadata, at_limit);
    std::string path = "k";
    for (std::size_t level = 3; level <= MAX_CALLER_JSON_DEPTH + 1; ++level) path += lists ? "[0]" : ".k";
    for (const std::size_t levels : {MAX_CALLER_JSON_DEPTH + 1, std::size_t{2'000}, std::size_t{100'000}}) {
      SCOPED_TRACE(levels);
      try {
        admit_caller_memory_metadata(nested(levels, lists));
        ADD_FAILURE() << "expected MemoryInputError";
      } catch (const MemoryInputError& e) {
        EXPECT_EQ(e.message(), "metadata value of '" + path + "' nests deeper than 64 levels");
        EXPECT_EQ(e.debug_info().value("error_type", ""), "too_deep");
      }
    }
  }
}

// Keys Elasticsearch refuses, or reads as another shape than the caller wrote, are refused for
// every store, named by their place; keys naming a path of their own pass.
TEST(AdmitCallerMemoryMetadata, RefusesKeysThatNameNoPathOfTheirOwn) {
  struct KeyCase {
    Json metadata;
    const char* key;     // the key named, or nullptr when admitted
    const char* reason;
  };
  const KeyCase cases[] = {
      {Json{{"", 1}}, "", "an empty key"},
      {Json{{" ", 1}}, " ", "a key of blanks only"},
      {Json{{".", 1}}, ".", "a key with an empty part between dots"},
      {Json{{"..", 1}}, "..", "a key with an empty part between dots"},
      {Json{{".a", 1}}, ".a", "a key with an empty part between dots"},
      {Json{{"a.", 1}}, "a.", "a key with an empty part between dots"},
      {Json{{"a..b", 1}}, "a..b", "a key with an empty part between dots"},
      {Json{{"a. .b", 1}}, "a. .b", "a key with a blank part between dots"},
      {Json{{"a", 1}, {"a.b", 2}}, "a.b", "'a' would hold both a value and a mapping"},
      {Json{{"a.b", 2}, {"a", 1}}, "a", "'a' would hold both a value and a mapping"},
      {Json{{"a", {{"b", 1}}}, {"a.b", 2}}, "a.b", "'a.b' would be reached by two keys"},
      {Json{{"a", {{"b", {{"", 1}}}}}}, "a.b.", "an empty key"},
      {Json{{"list", Json::array({Json{{"x", 1}}, 2})}}, "list", "'list' would hold both a value and a mapping"},
      {Json{{"a.b", 1}, {"a.c", "x"}, {"a", {{"d", true}}}, {"n", nullptr}, {"n.m", 1}}, nullptr, ""},
      {Json{{"tags", Json::array({"a", "b"})}, {"empty", Json::array()}, {"Café ☕", "x"}}, nullptr, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    try {
      const auto admitted = admit_caller_memory_metadata(c.metadata).metadata;
      EXPECT_EQ(c.key, nullptr) << "admitted";
      EXPECT_EQ(admitted, c.metadata);
    } catch (const MemoryInputError& e) {
      ASSERT_NE(c.key, nullptr) << e.message();
      EXPECT_EQ(e.message(), "metadata key '" + std::string(c.key) + "' cannot be stored: " + c.reason +
                                 " (keys are read as object paths, a dot between two parts)");
      EXPECT_EQ(e.debug_info().value("metadata_key", ""), c.key);
    }
  }
}

}  // namespace
}  // namespace vesk_memory::utils
