/*
 * Checks the text form of the memory enums in both directions: the member lists are turned into
 * text and compared with literal lists, then each text is parsed back to the member it came from.
 * Both templates walk enum_members, so the round trip covers whatever that function lists. The
 * last test covers strings that parsing must refuse, with the exact error text for a memory scope.
 */
#include "vesk_memory/enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"

namespace vesk_memory {
namespace {

// Goes through to_string, not the enumerator names, so the lists below pin the strings themselves
// and their order.
template <class E>
std::vector<std::string> member_texts() {
  std::vector<std::string> texts;
  for (E member : enum_members<E>()) texts.emplace_back(to_string(member));
  return texts;
}

TEST(Enums, MembersListTheirValuesInDeclarationOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(member_texts<MemoryProviderType>(), V({"mem0"}));
  EXPECT_EQ(member_texts<ApiVersion>(), V({"v2"}));
  EXPECT_EQ(member_texts<OutputFormat>(), V({"v1.1"}));
  EXPECT_EQ(member_texts<MemoryOperationType>(), V({"ADD", "DELETE", "UPDATE", "RETRIEVE", "UNKNOWN"}));
  EXPECT_EQ(member_texts<MemoryScope>(), V({"USER", "ASSISTANT"}));
  EXPECT_EQ(member_texts<MemoryMetadataCategory>(),
            V({"user_preferences", "source", "target", "is_important", "mark_important_at"}));
  EXPECT_EQ(member_texts<MemoryParameter>(), V({"app_id", "user_id", "agent_id", "metadata"}));
}

template <class E>
void expect_round_trip() {
  for (E member : enum_members<E>()) EXPECT_EQ(parse_enum<E>(to_string(member)), member);
}

TEST(Enums, EveryValueParsesBackToItsMember) {
  expect_round_trip<MemoryProviderType>();
  expect_round_trip<ApiVersion>();
  expect_round_trip<OutputFormat>();
  expect_round_trip<MemoryOperationType>();
  expect_round_trip<MemoryScope>();
  expect_round_trip<MemoryMetadataCategory>();
  expect_round_trip<MemoryParameter>();
}

TEST(Enums, LookupIsExactAndCaseSensitive) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lower case, a leading space and the empty string each fail, which shows that the lookup
  // neither folds case nor trims.
  const Case cases[] = {
      {"user", "'user' is not a valid MemoryScope"},
      {" USER", "' USER' is not a valid MemoryScope"},
      {"", "'' is not a valid MemoryScope"},
  };
  for (const auto& c : cases) {
    try {
      parse_memory_scope(c.text);
      FAIL() << "accepted " << c.text;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_THROW(parse_output_format("V1.1"), host::ValueError);
  EXPECT_THROW(parse_memory_metadata_category("IS_IMPORTANT"), host::ValueError);
  EXPECT_EQ(parse_memory_scope("USER"), MemoryScope::USER);
}

}  // namespace
}  // namespace vesk_memory
