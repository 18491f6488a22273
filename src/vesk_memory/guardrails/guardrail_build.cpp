/*
 * Builds the guardrail in a fixed order: settings, a trial load of the language model with one
 * download if that load fails, the phrase list, then the engine. Failures the helpers catch become
 * a RuntimeError that carries the original exception as its cause, and the build function catches
 * that type to choose between rethrowing and returning null. Settings are resolved outside that
 * catch, so their errors reach the caller even for a default nobody configured.
 */
#include "vesk_memory/guardrails/guardrail_build.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_guardrail/model_provisioner.hpp"
#include "vesk_guardrail/phrase_matcher_engine.hpp"
#include "vesk_memory/guardrails/detail/guardrail_log.hpp"
#include "vesk_memory/guardrails/guardrail.hpp"
#include "vesk_memory/guardrails/guardrail_config.hpp"

namespace vesk_memory::guardrails {

namespace {

// A RuntimeError with `message`, caused by the exception being handled.
[[noreturn]] void raise_caused_runtime_error(std::string message) {
  host::RuntimeError error(std::move(message));
  // Call this only from inside a catch handler: elsewhere current_exception() is null and the
  // error would carry no cause.
  error.set_cause(std::current_exception());
  throw error;
}

void _download_spacy_model(const std::string& model_name) {
  // Declared outside the first try so that the provisioner is still held while the downloader
  // obtained from it is used.
  std::shared_ptr<vesk_guardrail::ModelProvisioner> spacy;
  vesk_guardrail::ModelDownloader* cli = nullptr;
  try {
    spacy = vesk_guardrail::import_model_provisioner();
    cli = &vesk_guardrail::import_model_downloader(*spacy);
  } catch (const host::ImportError&) {
    raise_caused_runtime_error("spaCy CLI is required to auto-download memory input guardrail models");
  }
  try {
    cli->download(model_name);
  } catch (const host::Exception&) {
    raise_caused_runtime_error("Automatic download failed for spaCy model '" + model_name + "'");
  }
}

// At most two loads and one download; no retry, no wait. The loaded model is not kept.
void _ensure_spacy_model_available(const std::string& model_name) {
  std::shared_ptr<vesk_guardrail::ModelProvisioner> spacy;
  try {
    spacy = vesk_guardrail::import_model_provisioner();
  } catch (const host::ImportError&) {
    raise_caused_runtime_error("spaCy is required for memory input guardrail with use_spacy=True");
  }

  // The flag carries the outcome out of the handler, so the download and the second load run after
  // the first load's exception has been dealt with.
  bool loaded = true;
  try {
    spacy->load(model_name);
  } catch (const host::Exception&) {
    loaded = false;  // whatever the kind: try to install it
  }
  if (loaded) return;

  detail::guardrail_logger().warning(
      "spaCy model '%s' is missing for memory input guardrail. Attempting automatic download.", model_name);
  try {
    _download_spacy_model(model_name);
  } catch (const host::RuntimeError& error) {
    // The line above promised a download; say that none happened, and why.
    const host::BaseException* cause = host::as_base_exception(error.cause());
    // The downloader's own words may quote its server's answer: debug only.
    const host::BaseException& told = cause != nullptr ? *cause : error;
    detail::guardrail_logger().warning("spaCy model '%s' was not downloaded: %s", model_name,
                                       vesk_core::failure_cause(told));
    detail::guardrail_logger().debug("spaCy model '%s' download failure detail: %s", model_name,
                                     vesk_core::outside_text(told.message()));
    // Rethrows the same error with its cause intact; the lines above only report it, and the build
    // function still decides what the failure means.
    throw;
  }
  try {
    // A download that returns normally is not taken as proof: the model must also load now, and a
    // second failure ends the set-up.
    spacy->load(model_name);
  } catch (const host::Exception&) {
    raise_caused_runtime_error("spaCy model '" + model_name +
                               "' is required for memory input guardrail and automatic download failed");
  }
}

std::shared_ptr<vesk_guardrail::GuardrailEngine> _build_phrase_matcher_engine(
    const MemoryInputGuardrailConfig& config, const std::vector<std::string>& effective_phrases) {
  return std::make_shared<vesk_guardrail::PhraseMatcherEngine>(vesk_guardrail::PhraseMatcherEngine::Options{
      .banned_phrases = effective_phrases, .use_spacy = true, .model_name = config.model_name});
}

}  // namespace

std::shared_ptr<MemoryInputGuardrail> build_memory_input_guardrail(const builder::MemoryConfigInput& config) {
  const std::optional<MemoryInputGuardrailConfig> resolved = resolve_memory_input_guardrail_config(config);
  if (!resolved) return nullptr;
  // Worked out before the set-up starts, so the handler below only reads a flag. This reads the
  // environment a second time, separately from the resolve step.
  const bool is_explicit = _has_explicit_memory_input_guardrail_config(config);

  std::vector<std::string> effective_phrases;
  std::shared_ptr<vesk_guardrail::GuardrailEngine> engine;
  try {
    _ensure_spacy_model_available(resolved->model_name);
    effective_phrases = _build_effective_phrases(resolved->additional_phrases);
    engine = _build_phrase_matcher_engine(*resolved, effective_phrases);
  } catch (const host::RuntimeError& error) {
    // With no section and no variable set, a failed model load logs one error line and returns
    // null. With just the model name variable set, the same failure is rethrown.
    if (is_explicit) throw;
    detail::guardrail_logger().error(
        "Memory input guardrail default setup failed and will be disabled for this process. Install the "
        "required guardrail runtime or configure the guardrail explicitly to fail fast. error_type=%s",
        error.class_name());
    return nullptr;
  }

  detail::guardrail_logger().debug("Built memory input guardrail with %s effective phrases and model=%s",
                                   effective_phrases.size(), resolved->model_name);
  // The phrase list is moved away here, so the debug line that reads its size has to come first.
  // The engine was given the list through a const reference and leaves it intact for this move.
  return std::make_shared<MemoryInputGuardrail>(MemoryInputGuardrail::Options{
      .engine = std::move(engine), .effective_phrases = std::move(effective_phrases), .model_name = resolved->model_name});
}

}  // namespace vesk_memory::guardrails
