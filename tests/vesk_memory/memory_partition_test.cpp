/*
 * Pins how a stored memory's metadata is read: how text is normalized, how role, source and target
 * resolve to one partition, and when a memory counts as important. Most tests walk a table of
 * cases and print the failing row's name or JSON value. Both the pointer and the optional form of
 * the metadata argument are exercised, so a change to one that leaves the other behind shows up
 * here. The tests share no state and can run in any order.
 */
#include "vesk_memory/utils/memory_partition.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "host/json.hpp"
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"

namespace vesk_memory::utils {
namespace {

using host::Json;

TEST(NormalizeMemoryMetadataText, KeepsOnlyNonBlankTextTrimmed) {
  // Blank text and values that are not text both expect nullopt, so a caller cannot tell an empty
  // string from a missing one. Numbers and booleans are not converted: 42 gives nothing, not "42".
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"u1", "u1"},
      {"  u1 \n", "u1"},
      {"\u00a0u 1\u3000", "u 1"},  // Unicode spaces count; inner ones stay
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {nullptr, std::nullopt},
      {42, std::nullopt},
      {true, std::nullopt},
      {Json::array({"u1"}), std::nullopt},
      {Json{{"id", "u1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_memory_metadata_text(c.value), c.expected) << c.value.dump();
  }
}

TEST(ResolveMemoryPartition, DirectsUserAndAgentByRole) {
  // The third and fourth values stay user then agent in both partitions, while the last two follow
  // the row's own source and target. An assistant row with source "A" and target "U" therefore
  // still resolves to user "U" and agent "A".
  const MemoryPartition user{"user", MemoryScope::USER, "U", "A", "U", "A"};
  const MemoryPartition assistant{"assistant", MemoryScope::ASSISTANT, "U", "A", "A", "U"};
  struct Case {
    const char* name;
    Json metadata;
    std::optional<MemoryPartition> expected;
  };
  // Role, source and target must all be non-blank text, and after trimming the role must match
  // "user" or "assistant" exactly. One bad field voids the whole partition; user_id and agent_id
  // never fill in for a missing source.
  const Case cases[] = {
      {"user role: user is the source", {{"role", "user"}, {"source", "U"}, {"target", "A"}}, user},
      {"assistant role: user is the target",
       {{"role", "assistant"}, {"source", "A"}, {"target", "U"}},
       assistant},
      {"surrounding whitespace is trimmed",
       {{"role", " user\n"}, {"source", "\tU "}, {"target", " A\r\n"}},
       user},
      {"other keys are ignored",
       {{"role", "user"}, {"source", "U"}, {"target", "A"}, {"user_id", "X"}, {"agent_id", "Y"},
        {"scope", "ASSISTANT"}},
       user},
      {"role letter case matters", {{"role", "User"}, {"source", "U"}, {"target", "A"}}, std::nullopt},
      {"assistant in capitals", {{"role", "ASSISTANT"}, {"source", "A"}, {"target", "U"}}, std::nullopt},
      {"system role", {{"role", "system"}, {"source", "U"}, {"target", "A"}}, std::nullopt},
      {"missing role", {{"source", "U"}, {"target", "A"}}, std::nullopt},
      {"missing source, ids present",
       {{"role", "user"}, {"target", "A"}, {"user_id", "U"}, {"agent_id", "A"}},
       std::nullopt},
      {"empty target", {{"role", "user"}, {"source", "U"}, {"target", ""}}, std::nullopt},
      {"blank source", {{"role", "user"}, {"source", "  "}, {"target", "A"}}, std::nullopt},
      {"numeric target", {{"role", "assistant"}, {"source", "A"}, {"target", 7}}, std::nullopt},
      {"null source", {{"role", "user"}, {"source", nullptr}, {"target", "A"}}, std::nullopt},
      {"empty mapping", Json::object(), std::nullopt},
      {"JSON null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_memory_partition(&c.metadata), c.expected) << c.name;
    EXPECT_EQ(resolve_memory_partition(std::optional<Json>(c.metadata)), c.expected) << c.name;
  }
  // No metadata at all, as a null pointer or an empty optional, is a different input from the JSON
  // null row above but gives the same empty result.
  EXPECT_EQ(resolve_memory_partition(nullptr), std::nullopt);
  EXPECT_EQ(resolve_memory_partition(std::optional<Json>()), std::nullopt);
}

TEST(MemoryPartition, EqualPartitionsHashAlikeAndKeyAMap) {
  const Json row_a{{"role", "user"}, {"source", "U"}, {"target", "A"}, {"text", "one"}};
  // Differs from row_a only in the padding of the role and in the text, neither of which may reach
  // the partition.
  const Json row_b{{"role", " user "}, {"source", "U"}, {"target", "A"}, {"text", "two"}};
  // Same source and target as row_a, but the assistant role swaps their meaning: here "A" is the
  // user and "U" the agent.
  const Json other{{"role", "assistant"}, {"source", "U"}, {"target", "A"}};
  const auto a = resolve_memory_partition(&row_a);
  const auto b = resolve_memory_partition(&row_b);
  const auto c = resolve_memory_partition(&other);
  // Stops the test before the dereferences below, which are undefined on an empty optional.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  // The map relies on equal keys hashing alike; otherwise a and b could become separate entries
  // and the size below would be 3, not 2.
  EXPECT_EQ(std::hash<MemoryPartition>{}(*a), std::hash<MemoryPartition>{}(*b));
  EXPECT_NE(*a, *c);

  std::unordered_map<MemoryPartition, int> counts;
  ++counts[*a];
  ++counts[*b];
  ++counts[*c];
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at(*a), 2);
}

// The two importance rules of the library, side by side: the stored-row rule used by the
// maintenance passes, and the client policy's narrower flag rule.
TEST(ImportanceRules, StoredRowRuleAndPolicyRuleSideBySide) {
  struct Case {
    Json value;
    bool is_important_memory;
    bool policy_is_important_value;
  };
  // The rules part on text: the stored-row rule trims and also takes words such as "yes", "on" and
  // "1", while the policy takes "true" in any letter case but untrimmed, so " true" passes only
  // the first. The number 1 fails both, although the text "1" passes the stored-row rule.
  const Case cases[] = {
      {true, true, true},
      {false, false, false},
      {"true", true, true},
      {"True", true, true},
      {"TRUE", true, true},
      {" true", true, false},
      {"true\n", true, false},
      {"1", true, false},
      {"yes", true, false},
      {"YES", true, false},
      {"y", true, false},
      {"on", true, false},
      {" On ", true, false},
      {"no", false, false},
      {"false", false, false},
      {"off", false, false},
      {"0", false, false},
      {"t", false, false},
      {"", false, false},
      {1, false, false},
      {1.0, false, false},
      {nullptr, false, false},
      {Json::array({"true"}), false, false},
      {Json{{"v", "true"}}, false, false},
  };
  for (const Case& c : cases) {
    // The stored-row rule looks the flag up in a mapping, whereas the policy is handed the bare
    // value.
    const Json metadata{{"is_important", c.value}};
    EXPECT_EQ(is_important_memory(&metadata), c.is_important_memory) << c.value.dump();
    EXPECT_EQ(clients::Mem0AddImportantPolicy::_is_important_value(c.value),
              c.policy_is_important_value)
        << c.value.dump();
  }
}

TEST(IsImportantMemory, MissingMetadataOrKeyIsFalse) {
  const Json no_key{{"role", "user"}};
  const Json empty = Json::object();
  const Json null_json;
  EXPECT_FALSE(is_important_memory(&no_key));
  EXPECT_FALSE(is_important_memory(&empty));
  EXPECT_FALSE(is_important_memory(&null_json));
  EXPECT_FALSE(is_important_memory(nullptr));
  EXPECT_FALSE(is_important_memory(std::optional<Json>()));
  // The one positive case shows that the optional form really reads the flag, since the false
  // results above would also come from a function that ignored its input.
  EXPECT_TRUE(is_important_memory(std::optional<Json>(Json{{"is_important", "Yes"}})));
}

}  // namespace
}  // namespace vesk_memory::utils
