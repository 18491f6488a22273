/*
 * Wraps the embedding call that implementations supply with checks on its arguments and on its
 * answer. A single text travels as a batch of one, so both forms of invoke share the same
 * validation and vector count check. Endpoint base URLs are also normalised here, so that
 * different spellings can be compared as plain strings.
 */
#include "vesk_inference/base_em_invoker.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "host/errors.hpp"
#include "vesk_inference/detail/mapping.hpp"
#include "vesk_inference/embedding_answer_error.hpp"

namespace vesk_inference {

std::string endpoint_identity(std::string_view base_url) {
  std::string identity(base_url);
  while (!identity.empty() && identity.back() == '/') identity.pop_back();
  // Scheme and host name are case-insensitive; the path is not.
  const std::size_t scheme_end = identity.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t host_end = std::min(identity.find('/', host_start), identity.size());
  for (std::size_t i = 0; i < host_end; ++i)
    identity[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(identity[i])));
  return identity;
}

host::Task<std::vector<double>> BaseEMInvoker::invoke(std::string text,
                                                      std::optional<host::Json> hyperparameters,
                                                      std::optional<host::Json> trace_attributes) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  auto vectors =
      co_await invoke(std::move(texts), std::move(hyperparameters), std::move(trace_attributes));
  // front() has an element because the batch overload raises unless one text gave exactly one
  // vector.
  co_return std::move(vectors.front());
}

host::Task<std::vector<std::vector<double>>> BaseEMInvoker::invoke(
    std::vector<std::string> texts, std::optional<host::Json> hyperparameters,
    std::optional<host::Json> trace_attributes) {
  // Both mappings are checked before the empty-batch return, so a malformed argument raises even
  // when there is nothing to embed.
  host::Json checked = detail::checked_mapping(std::move(hyperparameters), "hyperparameters")
                           .value_or(host::Json::object());
  host::Json traces = detail::checked_mapping(std::move(trace_attributes), "trace_attributes")
                          .value_or(host::Json::object());
  // Providers refuse an empty batch; its answer is known without asking.
  if (texts.empty()) co_return std::vector<std::vector<double>>{};
  // Taken before texts is moved into _invoke, after which its size no longer tells how many were
  // asked.
  const std::size_t count = texts.size();
  auto vectors = co_await _invoke(std::move(texts), std::move(checked), std::move(traces));
  if (vectors.size() != count) raise_vector_count(count, vectors.size());
  co_return vectors;
}

}  // namespace vesk_inference
