// The string enumerations the whole library uses instead of bare strings.
//
//   MemoryScope scope = parse_memory_scope("USER");   // ValueError for "user"
//   std::string_view text = to_string(scope);          // "USER"
//   for (MemoryScope s : enum_members<MemoryScope>()) ...
//
// Each member stands for its text value: to_string() gives exactly that value, and the
// parse_* functions are the exact, case-sensitive reverse lookup. enum_members<E>() lists
// the members in declaration order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vesk_memory {

enum class MemoryProviderType { MEM0 };
enum class ApiVersion { V2 };
enum class OutputFormat { V1_1 };
enum class MemoryOperationType { ADD, DELETE, UPDATE, RETRIEVE, UNKNOWN };
enum class MemoryScope { USER, ASSISTANT };
enum class MemoryMetadataCategory { USER_PREFERENCES, SOURCE, TARGET, IS_IMPORTANT, MARK_IMPORTANT_AT };
enum class MemoryParameter { APP_ID, USER_ID, AGENT_ID, METADATA };

namespace detail {

template <class E>
struct EnumTable;

#define VESK_ENUM_TABLE(E, N, ...)                                                      \
  template <>                                                                            \
  struct EnumTable<E> {                                                                  \
    static constexpr std::string_view name = #E;                                         \
    static constexpr std::array<std::pair<E, std::string_view>, N> entries{{__VA_ARGS__}}; \
  }

VESK_ENUM_TABLE(MemoryProviderType, 1, {MemoryProviderType::MEM0, "mem0"});
VESK_ENUM_TABLE(ApiVersion, 1, {ApiVersion::V2, "v2"});
VESK_ENUM_TABLE(OutputFormat, 1, {OutputFormat::V1_1, "v1.1"});
VESK_ENUM_TABLE(MemoryOperationType, 5, {MemoryOperationType::ADD, "ADD"},
                {MemoryOperationType::DELETE, "DELETE"}, {MemoryOperationType::UPDATE, "UPDATE"},
                {MemoryOperationType::RETRIEVE, "RETRIEVE"}, {MemoryOperationType::UNKNOWN, "UNKNOWN"});
VESK_ENUM_TABLE(MemoryScope, 2, {MemoryScope::USER, "USER"}, {MemoryScope::ASSISTANT, "ASSISTANT"});
VESK_ENUM_TABLE(MemoryMetadataCategory, 5,
                {MemoryMetadataCategory::USER_PREFERENCES, "user_preferences"},
                {MemoryMetadataCategory::SOURCE, "source"}, {MemoryMetadataCategory::TARGET, "target"},
                {MemoryMetadataCategory::IS_IMPORTANT, "is_important"},
                {MemoryMetadataCategory::MARK_IMPORTANT_AT, "mark_important_at"});
VESK_ENUM_TABLE(MemoryParameter, 4, {MemoryParameter::APP_ID, "app_id"},
                {MemoryParameter::USER_ID, "user_id"}, {MemoryParameter::AGENT_ID, "agent_id"},
                {MemoryParameter::METADATA, "metadata"});

#undef VESK_ENUM_TABLE

// Raises ValueError "'<text>' is not a valid <Enum>".
[[noreturn]] void throw_invalid_enum_value(std::string_view text, std::string_view enum_name);

}  // namespace detail

template <class E>
constexpr auto enum_members() {
  std::array<E, detail::EnumTable<E>::entries.size()> members{};
  for (std::size_t i = 0; i < members.size(); ++i) members[i] = detail::EnumTable<E>::entries[i].first;
  return members;
}

template <class E>
constexpr std::string_view to_string(E value)
  requires requires { detail::EnumTable<E>::entries; }
{
  for (const auto& [member, text] : detail::EnumTable<E>::entries)
    if (member == value) return text;
  return {};
}

// Exact, case-sensitive lookup of a member by its text value.
template <class E>
E parse_enum(std::string_view text) {
  for (const auto& [member, value] : detail::EnumTable<E>::entries)
    if (value == text) return member;
  detail::throw_invalid_enum_value(text, detail::EnumTable<E>::name);
}

inline MemoryProviderType parse_memory_provider_type(std::string_view t) { return parse_enum<MemoryProviderType>(t); }
inline ApiVersion parse_api_version(std::string_view t) { return parse_enum<ApiVersion>(t); }
inline OutputFormat parse_output_format(std::string_view t) { return parse_enum<OutputFormat>(t); }
inline MemoryOperationType parse_memory_operation_type(std::string_view t) { return parse_enum<MemoryOperationType>(t); }
inline MemoryScope parse_memory_scope(std::string_view t) { return parse_enum<MemoryScope>(t); }
inline MemoryMetadataCategory parse_memory_metadata_category(std::string_view t) {
  return parse_enum<MemoryMetadataCategory>(t);
}
inline MemoryParameter parse_memory_parameter(std::string_view t) { return parse_enum<MemoryParameter>(t); }

// The member's text as an owned string, for mapping keys and request fields.
template <class E>
std::string str(E value)
  requires requires { detail::EnumTable<E>::entries; }
{
  return std::string(to_string(value));
}

}  // namespace vesk_memory
