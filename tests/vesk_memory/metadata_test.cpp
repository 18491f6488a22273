#include "vesk_memory/utils/metadata.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_memory::utils {
namespace {

using host::Json;

TEST(StripReservedMemoryMetadata, DropsOnlyRetrievedAtKeepingOrder) {
  const std::optional<Json> given =
      Json{{"b", 1}, {"retrieved_at", "2025-01-01T00:00:00.000Z"}, {"a", "x"}, {"Retrieved_At", 2}};
  const auto stripped = strip_reserved_memory_metadata(given);
  ASSERT_TRUE(stripped.has_value());
  // dump() shows the order as well as the content.
  EXPECT_EQ(stripped->dump(), R"({"b":1,"a":"x","Retrieved_At":2})");
}

TEST(StripReservedMemoryMetadata, NothingStaysNothingAndEmptyStaysAMapping) {
  EXPECT_EQ(strip_reserved_memory_metadata(std::nullopt), std::nullopt);
  EXPECT_EQ(strip_reserved_memory_metadata(Json(nullptr)), std::nullopt);
  const auto empty = strip_reserved_memory_metadata(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_object());
  EXPECT_TRUE(empty->empty());
  const auto only_reserved = strip_reserved_memory_metadata(Json{{"retrieved_at", "t"}});
  ASSERT_TRUE(only_reserved.has_value());
  EXPECT_EQ(*only_reserved, Json::object());
}

TEST(StripReservedMemoryMetadata, ANonMappingFailsLikeAMissingItemsAttribute) {
  try {
    strip_reserved_memory_metadata(Json::array({"retrieved_at"}));
    FAIL() << "expected AttributeError";
  } catch (const host::AttributeError& e) {
    EXPECT_EQ(e.message(), "'list' object has no attribute 'items'");
  }
}

}  // namespace
}  // namespace vesk_memory::utils
