/*
 * Reduces an embedding answer of unknown shape to one list of doubles. The value is first
 * unwrapped to a candidate, by attribute if it is a result object; the candidate is then converted
 * directly, or as the single member of a batch. The scalar-vector test steers each of these steps.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding_normalizer.hpp"

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/number_text.hpp"

namespace vesk_memory::clients {

namespace {

std::string printed_type(const host::Value& value) { return "<class '" + value.type_name() + "'>"; }

// Python's float() of one item.
double to_float(const host::Value& item) {
  // True gives 1.0 and false 0.0; null, lists and mappings reach the throw below.
  if (item.is_bool()) return item.as_bool() ? 1.0 : 0.0;
  if (item.is_number()) return item.as_number();
  if (item.is_string()) return host::py_float(item.as_string());
  throw host::in_own_words(host::TypeError("float() argument must be a string or a real number, not '" + item.type_name() + "'"));
}

}  // namespace

const std::vector<std::string>& vector_attribute_candidates() {
  static const std::vector<std::string> names = {"embedding", "vector", "embeddings", "vectors"};
  return names;
}

// An empty list counts as a scalar vector, so [] normalises to an empty vector and never reaches
// the batch check.
bool _is_scalar_vector(const host::Value& value) {
  if (value.is_list()) {
    for (const host::Value& item : value.as_list()) {
      if (item.is_list()) return false;
    }
    return true;
  }
  return value.as_object<ArrayLike>() != nullptr;
}

std::vector<double> _to_float_vector(const host::Value& value) {
  const host::Value* items = nullptr;
  // Declared outside the branch because items may point at it until the loop below has finished.
  host::Value listed;
  if (value.is_list()) {
    items = &value;
  } else if (const auto array = value.as_object<ArrayLike>()) {
    listed = array->tolist();
    items = &listed;
  } else {
    throw host::in_own_words(host::TypeError("Unsupported embedding vector type: " + printed_type(value)));
  }
  std::vector<double> vector;
  // tolist() may hand back something other than a list, which as_list() must not be asked for.
  if (!items->is_list()) throw host::in_own_words(host::TypeError("'" + items->type_name() + "' object is not iterable"));
  vector.reserve(items->as_list().size());
  for (const host::Value& item : items->as_list()) vector.push_back(to_float(item));
  return vector;
}

host::Value _extract_embedding_candidate(const host::Value& value) {
  if (_is_scalar_vector(value)) return value;
  if (const auto attributes = value.as_object<EmbeddingAttributes>()) {
    for (const std::string& name : vector_attribute_candidates()) {
      std::optional<host::Value> found = attributes->attribute(name);
      // The first non-null attribute wins even if it holds no usable vector; later names are then
      // not tried.
      if (found && !found->is_null()) return *found;
    }
  }
  return value;
}

std::vector<double> normalize_single_embedding_output(const host::Value& value) {
  const host::Value candidate = _extract_embedding_candidate(value);
  if (_is_scalar_vector(candidate)) return _to_float_vector(candidate);
  if (candidate.is_list()) {
    // [[1, 2], [3, 4]] has two members and throws here, and so does the mixed list [1, [2]].
    if (candidate.as_list().size() != 1) {
      throw host::in_own_words(host::ValueError("EM invoker returned multiple vectors; Mem0 embedder expects a single vector"));
    }
    const host::Value& first = candidate.as_list().front();
    // One level of nesting is opened: [[1, 2]] gives {1.0, 2.0}, while [[[1, 2]]] falls through to
    // the type error.
    if (_is_scalar_vector(first)) return _to_float_vector(first);
  }
  throw host::in_own_words(host::TypeError("Unsupported embedding output type: " + printed_type(value)));
}

}  // namespace vesk_memory::clients
