#include "vesk_memory/utils/metadata.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::utils {
namespace {

using host::Json;

TEST(AdmitCallerMemoryMetadata, DropsOnlyRetrievedAtKeepingOrder) {
  const std::optional<Json> given =
      Json{{"b", 1}, {"retrieved_at", "2025-01-01T00:00:00.000Z"}, {"a", "x"}, {"Retrieved_At", 2}};
  const auto stripped = admit_caller_memory_metadata(given);
  ASSERT_TRUE(stripped.has_value());
  // dump() shows the order as well as the content.
  EXPECT_EQ(stripped->dump(), R"({"b":1,"a":"x","Retrieved_At":2})");
}

TEST(AdmitCallerMemoryMetadata, NothingStaysNothingAndEmptyStaysAMapping) {
  EXPECT_EQ(admit_caller_memory_metadata(std::nullopt), std::nullopt);
  EXPECT_EQ(admit_caller_memory_metadata(Json(nullptr)), std::nullopt);
  const auto empty = admit_caller_memory_metadata(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_object());
  EXPECT_TRUE(empty->empty());
  const auto only_reserved = admit_caller_memory_metadata(Json{{"retrieved_at", "t"}});
  ASSERT_TRUE(only_reserved.has_value());
  EXPECT_EQ(*only_reserved, Json::object());
}

TEST(AdmitCallerMemoryMetadata, ANonMappingFailsLikeAMissingItemsAttribute) {
  try {
    admit_caller_memory_metadata(Json::array({"retrieved_at"}));
    FAIL() << "expected AttributeError";
  } catch (const host::AttributeError& e) {
    EXPECT_EQ(e.message(), "'list' object has no attribute 'items'");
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
