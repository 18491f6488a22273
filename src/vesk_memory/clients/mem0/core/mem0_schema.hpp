// Mem0Message and Mem0AddParams: the immutable records of what an add sends to the memory
// service.
//
//   Mem0Message message("user", "I like tea");              // ValidationError for "tool"
//   Mem0AddParams params({message.model_dump()}, {.infer = false, .prompt = "Extract facts"});
//   host::Json kwargs = params.model_dump();                // every field, in field order
//
// Required fields are constructor parameters, optional ones come in an Options struct with
// their defaults; a built record never changes (read-only accessors). Construction raises
// host::ValidationError (a ValueError) for a role outside MEM0_MESSAGE_ROLES and for a
// message entry that is not a mapping. No length rule applies: an empty content and an empty
// messages list are valid.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/schema.hpp"

namespace vesk_memory::clients {

// The roles the memory service accepts, compared exactly (no case folding, no trimming).
inline constexpr std::array<std::string_view, 3> MEM0_MESSAGE_ROLES = {"user", "assistant",
                                                                       "system"};

// One chat message in the memory service's shape.
class Mem0Message {
 public:
  // Throws host::ValidationError unless `role` is one of MEM0_MESSAGE_ROLES.
  Mem0Message(std::string role, std::string content);

  const std::string& role() const noexcept { return _role; }
  const std::string& content() const noexcept { return _content; }

  // {"role", "content"}.
  host::Json model_dump() const;
  static const std::vector<FieldInfo>& model_fields();

  bool operator==(const Mem0Message&) const = default;

 private:
  std::string _role;
  std::string _content;
};

// The parameters of one add call.
class Mem0AddParams {
 public:
  struct Options {
    ApiVersion version = ApiVersion::V2;
    OutputFormat output_format = OutputFormat::V1_1;
    bool infer = true;
    std::optional<std::string> prompt;
    bool async_mode = false;
  };

  // `messages` are mappings with text keys (in the add flow, Mem0Message dumps). Throws
  // host::ValidationError for an entry that is not a mapping.
  explicit Mem0AddParams(std::vector<host::Json> messages)
      : Mem0AddParams(std::move(messages), Options{}) {}
  Mem0AddParams(std::vector<host::Json> messages, Options options);

  const std::vector<host::Json>& messages() const noexcept { return _messages; }
  ApiVersion version() const noexcept { return _version; }
  OutputFormat output_format() const noexcept { return _output_format; }
  bool infer() const noexcept { return _infer; }
  const std::optional<std::string>& prompt() const noexcept { return _prompt; }
  bool async_mode() const noexcept { return _async_mode; }

  // {"messages", "version", "output_format", "infer", "prompt", "async_mode"}: every field,
  // in this order, the enumerations as their texts ("v2", "v1.1"), null for no prompt.
  host::Json model_dump() const&;
  // The same, the messages and the prompt moved into the dump rather than copied.
  host::Json model_dump() &&;
  static const std::vector<FieldInfo>& model_fields();

  bool operator==(const Mem0AddParams&) const = default;

 private:
  template <class Self>
  static host::Json _dump(Self&& self);

  std::vector<host::Json> _messages;
  ApiVersion _version;
  OutputFormat _output_format;
  bool _infer;
  std::optional<std::string> _prompt;
  bool _async_mode;
};

}  // namespace vesk_memory::clients
