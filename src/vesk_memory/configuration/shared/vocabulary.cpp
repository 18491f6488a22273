#include "vesk_memory/configuration/shared/vocabulary.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_memory::builder {

std::string normalize_provider_name(const host::Value& provider, std::string_view section_label) {
  // Only text counts; other kinds are refused, never converted.
  std::string name = provider.is_string() ? host::py_strip(provider.as_string()) : std::string();
  if (!name.empty()) return name;
  throw host::ValueError(std::string(section_label) + " provider must be provided");
}

}  // namespace vesk_memory::builder
