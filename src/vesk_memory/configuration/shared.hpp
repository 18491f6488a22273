// The configuration builder's common ground: vocabulary (section keys, provider names,
// defaults), environment readers and default sections, payload cloning, nested-map helpers,
// conversation-store path validation, the guardrail vocabulary and phrase normalisation, and
// the readers of the guardrail and knowledge-graph options.
//
//   using namespace vesk_memory::builder;
//   host::Value copy = clone_memory_config_payload(payload);      // live invokers stay shared
//   host::Value merged = deep_merge_dicts(options, incoming);
//   std::string path = validate_conversation_store_path(raw_path);
//
// The default resolver itself is reachable as vesk_memory::builder::default_resolver.
#pragma once

#include "vesk_memory/configuration/default_resolver.hpp"
#include "vesk_memory/configuration/shared/backend_option_extract.hpp"
#include "vesk_memory/configuration/shared/clone.hpp"
#include "vesk_memory/configuration/shared/config_names.hpp"
#include "vesk_memory/configuration/shared/conversation_store_path.hpp"
#include "vesk_memory/configuration/shared/env.hpp"
#include "vesk_memory/configuration/shared/guardrail.hpp"
#include "vesk_memory/configuration/shared/nested_dict.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"
