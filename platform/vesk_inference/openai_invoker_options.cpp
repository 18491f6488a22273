/*
 * Builds the REST client from the stored settings, so _options must stay declared before _rest;
 * the destructor sits here because unique_ptr needs the client's complete type.
 */
#include "vesk_inference/openai_invoker_options.hpp"

#include <utility>

#include "vesk_inference/detail/openai_rest_client.hpp"

namespace vesk_inference::detail {

OpenAIInvokerSettings::OpenAIInvokerSettings(OpenAIInvokerOptions options)
    : _options(std::move(options)),
      _rest(std::make_unique<OpenAIRestClient>(_options.api_key, _options.base_url, _options.timeout,
                                               _options.max_connections)) {}

OpenAIInvokerSettings::~OpenAIInvokerSettings() = default;

}  // namespace vesk_inference::detail
