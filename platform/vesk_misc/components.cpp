/*
 * Keeps one process-wide map from component name to factory behind a mutex. Registration and the
 * scoped override both write through replace_entry, which hands back the entry it displaced; the
 * override stores that and writes it back when it ends. Loading copies the factory out, so the
 * caller runs it after the lock is released.
 */
#include "vesk_misc/components.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "host/errors.hpp"
#include "host/no_destructor.hpp"

namespace vesk_misc {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, GraphTransformerFactory, std::less<>> factories;  // guarded by mutex
};

// Reached from static initialisers of other files: made on first use, never destroyed.
Registry& registry() {
  static host::NoDestructor<Registry> instance;
  return *instance;
}

// Sets or (with an empty factory) removes the entry; returns what was there.
std::optional<GraphTransformerFactory> replace_entry(const std::string& name,
                                                std::optional<GraphTransformerFactory> factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<GraphTransformerFactory> previous;
  // The old entry has to go first: emplace leaves an existing key untouched, so without the erase
  // a second registration would be ignored.
  if (auto found = r.factories.find(name); found != r.factories.end()) {
    previous = std::move(found->second);
    r.factories.erase(found);
  }
  // An absent optional and an empty std::function both leave the name unregistered, so a later
  // load raises.
  if (factory && *factory) r.factories.emplace(name, std::move(*factory));
  return previous;
}

}  // namespace

void register_graph_transformer(std::string name, GraphTransformerFactory factory) {
  replace_entry(name, std::move(factory));
}

GraphTransformerFactory load_graph_transformer(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.factories.find(name); found != r.factories.end()) return found->second;
  throw host::ImportError("vesk_misc component '" + std::string(name) +
                          "' is not linked into this program (build with VESK_WITH_KG=ON)");
}

ScopedGraphTransformerOverride::ScopedGraphTransformerOverride(std::string name,
                                                               GraphTransformerFactory replacement)
    : _name(std::move(name)), _previous(replace_entry(_name, std::move(replacement))) {}

// Overrides of one name must end in reverse order of their making, since each writes back what it
// found.
ScopedGraphTransformerOverride::~ScopedGraphTransformerOverride() {
  replace_entry(_name, std::move(_previous));
}

}  // namespace vesk_misc
