// build_memory_input_guardrail: the one way the memory manager obtains its guardrail.
//
//   std::shared_ptr<MemoryInputGuardrail> guardrail = build_memory_input_guardrail(config);
//   // null: switched off, or the unconfigured default could not be set up
//
// The build resolves the settings (guardrail_config.hpp), makes sure the language model loads
// through vesk_guardrail's provisioner slot (downloading it once when it is missing), and
// builds a PhraseMatcherEngine over the built-in phrases and the configured additions.
// Synchronous and slow (it loads a model and may download one): run it off the event loop.
//
// A guardrail asked for explicitly (a section or any MEMORY_INPUT_GUARDRAIL_* variable) fails
// fast: a RuntimeError of the set-up reaches the caller. The default nobody asked for is
// disabled instead, with one error line "Memory input guardrail default setup failed and will
// be disabled for this process. ... error_type=<class>". Errors of any other kind (ValueError
// of the settings or of the engine) always reach the caller.
//
// The set-up's RuntimeErrors (host::RuntimeError, each caused by the error underneath):
//   "spaCy is required for memory input guardrail with use_spacy=True"      (empty slot)
//   "spaCy CLI is required to auto-download memory input guardrail models"  (no downloader)
//   "Automatic download failed for spaCy model '<name>'"                    (download raised)
//   "spaCy model '<name>' is required for memory input guardrail and automatic download failed"
//                                                       (the load after the download raised)
// and whatever RuntimeError the engine's constructor raises.
// Lines on "vesk_memory.guardrails.memory_input_guardrail": the warning "spaCy model '<name>'
// is missing for memory input guardrail. Attempting automatic download." before a download,
// the warning "spaCy model '<name>' was not downloaded: <cause>" when that download did not happen,
// the debug line "Built memory input guardrail with <n> effective phrases and model=<name>".
// NOTE: nothing is cached and no lock taken; two concurrent builds may each download.
#pragma once

#include <memory>

#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::guardrails {

class MemoryInputGuardrail;

std::shared_ptr<MemoryInputGuardrail> build_memory_input_guardrail(const builder::MemoryConfigInput& config);

}  // namespace vesk_memory::guardrails
