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
  const auto admitted = admit_caller_memory_metadata(given);
  ASSERT_TRUE(admitted.has_value());
  // dump() shows the order as well as the content.
  EXPECT_EQ(admitted->dump(), R"({"b":1,"a":"x","Retrieved_At":2,"nested":{"hash":1.5}})");
}

TEST(AdmitCallerMemoryMetadata, NothingStaysNothingAndEmptyStaysAMapping) {
  EXPECT_EQ(admit_caller_memory_metadata(std::nullopt), std::nullopt);
  EXPECT_EQ(admit_caller_memory_metadata(Json(nullptr)), std::nullopt);
  const auto empty = admit_caller_memory_metadata(Json::object());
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

// A key that records the owner is refused, named, wherever it stands; the same word in another
// letter case is the caller's own key.
TEST(AdmitCallerMemoryMetadata, RefusesEveryOwnerKeyNamingIt) {
  for (std::string_view key : MEMORY_OWNER_METADATA_KEYS) {
    SCOPED_TRACE(std::string(key));
    const Json given{{"topic", "tea"}, {std::string(key), "someone"}, {"retrieved_at", "t"}};
    try {
      admit_caller_memory_metadata(given);
      ADD_FAILURE() << "expected MemoryInputError";
    } catch (const MemoryInputError& e) {
      EXPECT_EQ(e.message(),
                "metadata key '" + std::string(key) + "' is reserved for the memory's owner; it cannot be set by the caller");
      EXPECT_EQ(e.debug_info().value("reserved_key", ""), key);
    }
  }
  const auto other_case = admit_caller_memory_metadata(Json{{"Source", "crm"}, {"ROLE", "x"}});
  ASSERT_TRUE(other_case.has_value());
  EXPECT_EQ(other_case->dump(), R"({"Source":"crm","ROLE":"x"})");
}

// Every other key the library writes beside the caller's entries is refused the same way, named;
// the importance entries pass only where the write lets its caller set them (an update without
// its importance argument). Keys of nested mappings are the caller's own.
TEST(AdmitCallerMemoryMetadata, RefusesEveryKeyOfTheLibrarysRecordAndTheImportanceEntries) {
  const std::string record = "the library's record of the memory; it cannot be set by the caller";
  const std::string importance = "the importance flag; it is set by the is_important argument";
  std::vector<std::pair<std::string_view, std::string>> keys;
  for (std::string_view key : MEMORY_RECORD_METADATA_KEYS) keys.emplace_back(key, record);
  for (std::string_view key : MEMORY_IMPORTANCE_METADATA_KEYS) keys.emplace_back(key, importance);
  for (const auto& [key, reserved_for] : keys) {
    SCOPED_TRACE(std::string(key));
    const Json given{{"topic", "tea"}, {std::string(key), "2025-01-01T00:00:00Z"}};
    try {
      admit_caller_memory_metadata(given);
      ADD_FAILURE() << "expected MemoryInputError";
    } catch (const MemoryInputError& e) {
      EXPECT_EQ(e.message(), "metadata key '" + std::string(key) + "' is reserved for " + reserved_for);
      EXPECT_EQ(e.debug_info().value("reserved_key", ""), key);
    }
    const Json nested{{"topic", {{std::string(key), 1}}}};
    EXPECT_EQ(admit_caller_memory_metadata(nested), nested);
  }
  const Json importance_entries{{"is_important", true}, {"mark_important_at", "2025-01-01T00:00:00+00:00"}};
  EXPECT_EQ(admit_caller_memory_metadata(importance_entries, ImportanceEntries::caller_may_set), importance_entries);
  EXPECT_THROW(admit_caller_memory_metadata(Json{{"hash", "x"}}, ImportanceEntries::caller_may_set),
               MemoryInputError);
  EXPECT_THROW(admit_caller_memory_metadata(Json{{"source", "x"}}, ImportanceEntries::caller_may_set),
               MemoryInputError);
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
  EXPECT_EQ(admit_caller_memory_metadata(finite), finite);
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
    EXPECT_EQ(admit_caller_memory_metadata(at_limit), at_limit);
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
      const auto admitted = admit_caller_memory_metadata(c.metadata);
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
