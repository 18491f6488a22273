/*
 * Derives a store's default write domain from its address, so live stores differ.
 */
#include "mem0/vector_stores/base.hpp"

#include <cstdio>

namespace mem0 {

std::string VectorStoreBase::write_domain() const {
  char name[40];
  std::snprintf(name, sizeof name, "store@%p", static_cast<const void*>(this));
  return name;
}

}  // namespace mem0
