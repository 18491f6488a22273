// One embedding invoker result in, one vector out: the boundary between the shapes embedding
// invokers answer with and the single vector the memory engine's embedder returns.
//
//   normalize_single_embedding_output(host::Value::list({1, 2.5, "3"}))   // {1.0, 2.5, 3.0}
//   normalize_single_embedding_output(host::Value::list({host::Value::list({1, 2})}))  // {1.0, 2.0}
//
// Accepted, in this order: a scalar vector (a list none of whose items is a list, or an
// array-like object); an object carrying the vector in one of the attributes "embedding",
// "vector", "embeddings", "vectors" (the first that is not null); then a batch of exactly one
// scalar vector. Items convert as Python's float() does. Errors: host::ValueError "EM invoker
// returned multiple vectors; Mem0 embedder expects a single vector"; host::TypeError
// "Unsupported embedding output type: <class 'T'>" (T: the type of the value passed in); the
// float conversion's own TypeError or ValueError for an item.
// Stateless: safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/value.hpp"

namespace vesk_memory::clients {

// An array-like object: its items as a list (its "tolist").
class ArrayLike {
 public:
  virtual ~ArrayLike() = default;
  virtual host::Value tolist() const = 0;
};

// A result object that may carry the vector in named attributes; nullopt when it has no
// attribute of that name.
class EmbeddingAttributes {
 public:
  virtual ~EmbeddingAttributes() = default;
  virtual std::optional<host::Value> attribute(const std::string& name) const = 0;
};

// The attribute names tried, in order.
const std::vector<std::string>& vector_attribute_candidates();

std::vector<double> normalize_single_embedding_output(const host::Value& value);
bool _is_scalar_vector(const host::Value& value);
// A new list of floats; host::TypeError "Unsupported embedding vector type: <class 'T'>" for a
// value that is not a scalar vector.
std::vector<double> _to_float_vector(const host::Value& value);
host::Value _extract_embedding_candidate(const host::Value& value);

}  // namespace vesk_memory::clients
