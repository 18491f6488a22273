// What every section builder shares: the root-builder contract they write through, and the
// small helpers that turn caller arguments into section settings.
//
//   class MySectionBuilder {
//    public:
//     explicit MySectionBuilder(MemoryManagerConfigBuilder& root_builder);
//     MemoryManagerConfigBuilder& write(host::Value settings);  // one set_provider_config() call
//    private:
//     MemoryManagerConfigBuilder& _root_builder;
//   };
//
// Section builders only write: they never read a section back, and each operation ends with
// exactly one root-builder call, so an operation that throws leaves the configuration as it
// was. Each operation returns what that call returns, the root builder, for chaining.
#pragma once

#include <concepts>
#include <optional>
#include <string_view>

#include "host/value.hpp"

namespace vesk_memory::builder {

class MemoryManagerConfigBuilder;

// The only root-builder operations a section builder calls. Each stores a copy of what it is
// given and returns the root builder itself.
//   set_provider_config(section, provider, config): replaces one provider section whole;
//   merge_backend_option(key, value): deep-merges `value` (a map) into one backend option;
//   set_backend_option(key, value): replaces one backend option whole.
template <class Root>
concept RootBuilderProtocol =
    requires(Root& root, std::string_view name, host::Value value) {
      { root.set_provider_config(name, name, value) } -> std::same_as<Root&>;
      { root.merge_backend_option(name, value) } -> std::same_as<Root&>;
      { root.set_backend_option(name, value) } -> std::same_as<Root&>;
    };

namespace detail {

// Message of the ValueError raised for a missing language-model invoker.
inline constexpr std::string_view LM_INVOKER_REQUIRED_ERROR = "lm_invoker must be provided";

// A new map with `mapping`'s items; a new empty map for null.
// Throws TypeError "expected dict, got <type>" for any other kind.
host::Value copy_mapping(const host::Value& mapping);

// As copy_mapping(), but nothing for null, so an explicitly empty map can be told apart.
std::optional<host::Value> copy_optional_mapping(const host::Value& mapping);

}  // namespace detail

}  // namespace vesk_memory::builder
