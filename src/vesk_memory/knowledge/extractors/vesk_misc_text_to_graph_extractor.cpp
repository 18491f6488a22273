#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

namespace vesk_memory::knowledge {
namespace {

using vesk_inference::Message;
using vesk_inference::MessageContent;
using vesk_misc::GraphNode;
using vesk_misc::GraphRelationship;

constexpr std::string_view EXTRACTOR_NAME = "vesk_misc_lm_based_graph_transformer";

const std::shared_ptr<vesk_core::Logger>& extractor_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("VeskMiscTextToGraphExtractor");
  return logger;
}

bool non_empty_mapping(const std::optional<host::Json>& metadata) {
  return metadata && metadata->is_object() && !metadata->empty();
}

// The first of `keys` whose value is a non-blank text, stripped; a view into `mapping`.
std::optional<std::string_view> first_text(const host::Json& mapping,
                                           std::initializer_list<const char*> keys) {
  if (!mapping.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto found = mapping.find(key);
    if (found == mapping.end() || !found->is_string()) continue;
    const std::string_view stripped = host::py_strip_view(found->get_ref<const std::string&>());
    if (!stripped.empty()) return stripped;
  }
  return std::nullopt;
}

// A content part's text, stripped: a view into the part, or into `made` when the text had to
// be written out.
std::string_view content_part_text(const MessageContent& part, std::string& made) {
  if (const auto* text = std::get_if<std::string>(&part)) return host::py_strip_view(*text);
  const auto& json = std::get<host::Json>(part);
  if (json.is_object()) {
    if (auto text = first_text(json, {"text", "content", "value"})) return *text;
    // Left unstripped on purpose: it is the part's exact serialised form.
    made = host::json_dumps(json, {.ensure_ascii = true, .sort_keys = true});
    return made;
  }
  made = host::py_str(json);
  return host::py_strip_view(made);
}

// "<role>: <text>" lines, a message's stripped non-blank parts joined by one space, blank
// messages left out. Written in one pass: each line starts with a role name and ends with a
// stripped part (or a written mapping's brace), so the whole needs no strip of its own.
std::string conversation_text(const std::vector<Message>& messages) {
  std::size_t size = 0;
  for (const auto& message : messages) {
    size += 16;
    for (const auto& part : message.contents) {
      if (const auto* text = std::get_if<std::string>(&part)) size += text->size() + 1;
    }
  }
  std::string text;
  text.reserve(size);
  std::string made;
  for (const auto& message : messages) {
    const std::size_t line_start = text.size();
    if (line_start != 0) text += '\n';
    text += vesk_inference::to_string(message.role);
    text += ": ";
    const std::size_t content_start = text.size();
    for (const auto& part : message.contents) {
      const std::string_view part_text = content_part_text(part, made);
      if (part_text.empty()) continue;
      if (text.size() != content_start) text += ' ';
      text += part_text;
    }
    if (text.size() == content_start) text.resize(line_start);  // a blank message
  }
  return text;
}

// Taken at the end of the call: the values move into the payload.
host::Json payload_metadata(std::optional<host::Json>&& metadata, std::optional<std::string>&& source_id) {
  host::Json out = host::Json::object();
  out.get_ref<host::Json::object_t&>().reserve(3);
  out.emplace("extractor_name", EXTRACTOR_NAME);
  if (source_id) out.emplace("source_id", std::move(*source_id));
  if (non_empty_mapping(metadata)) out.emplace("source_metadata", std::move(*metadata));
  return out;
}

// The document is the extraction's own: its values move into the payload.
vesk_core::Node to_node(GraphNode&& raw) {
  return {.id = std::move(raw.id),
          .type = std::move(raw.type),
          .metadata = raw.properties.is_object() ? std::move(raw.properties) : host::Json::object()};
}

vesk_core::Edge to_edge(GraphRelationship&& raw) {
  std::string source_id = raw.source ? std::move(raw.source->id) : std::string();
  std::string target_id = raw.target ? std::move(raw.target->id) : std::string();
  std::string id = source_id + ":" + raw.type + ":" + target_id;
  return {.id = std::move(id),
          .source_id = std::move(source_id),
          .target_id = std::move(target_id),
          .type = std::move(raw.type),
          .metadata = raw.properties.is_object() ? std::move(raw.properties) : host::Json::object()};
}

std::string_view node_label(const std::optional<GraphNode>& node) {
  if (!node) return {};
  if (auto label = first_text(node->properties, {"name", "label", "title", "text", "value"})) {
    return *label;
  }
  return host::py_strip_view(node->id);
}

std::string relationship_fact(const GraphRelationship& raw) {
  const std::string_view source = node_label(raw.source);
  const std::string_view target = node_label(raw.target);
  const std::string_view type = host::py_strip_view(raw.type);
  if (source.empty() || target.empty() || type.empty()) return {};
  std::string fact;
  fact.reserve(source.size() + type.size() + target.size() + 7);
  fact.append(source).append(" -[").append(type).append("]-> ").append(target);
  return fact;
}

}  // namespace

VeskMiscTextToGraphExtractor::VeskMiscTextToGraphExtractor(
    std::shared_ptr<vesk_misc::BaseGraphTransformer> transformer)
    : _transformer(std::move(transformer)) {
  if (!_transformer) throw host::ValueError("transformer must be provided");
}

host::Task<ExtractedGraphPayload> VeskMiscTextToGraphExtractor::extract(ExtractArgs args) {
  _register_runtime_cleanup();

  std::string text = conversation_text(args.messages);
  if (text.empty()) {
    co_return ExtractedGraphPayload{.metadata = payload_metadata(std::move(args.metadata), std::move(args.source_id))};
  }

  vesk_core::Chunk chunk{
      .id = args.source_id && !args.source_id->empty() ? *args.source_id
                                                       : _build_chunk_id(args.user_id, args.agent_id, text),
      .content = std::move(text),
      .metadata = non_empty_mapping(args.metadata) ? *args.metadata : host::Json::object()};
  std::vector<vesk_misc::GraphDocument> documents =
      co_await _transformer->convert_to_graph_documents({std::move(chunk)});

  ExtractedGraphPayload payload{.metadata = payload_metadata(std::move(args.metadata), std::move(args.source_id))};
  if (documents.empty()) co_return payload;
  vesk_misc::GraphDocument& document = documents.front();
  payload.nodes.reserve(document.nodes.size());
  for (auto& node : document.nodes) payload.nodes.push_back(to_node(std::move(node)));
  payload.edges.reserve(document.relationships.size());
  for (auto& relationship : document.relationships) {
    // The fact reads the relationship before its values move into the edge. The facts drop
    // empty texts, so they need not line up with the edges.
    std::string fact = relationship_fact(relationship);
    payload.edges.push_back(to_edge(std::move(relationship)));
    if (!fact.empty()) payload.facts.push_back(std::move(fact));
  }
  co_return payload;
}

std::string VeskMiscTextToGraphExtractor::_build_chunk_id(std::string_view user_id,
                                                          std::string_view agent_id,
                                                          std::string_view text) {
  return "kg:" + std::string(user_id) + ":" + std::string(agent_id) + ":" +
         host::sha256_hex(text).substr(0, 12);
}

void VeskMiscTextToGraphExtractor::_register_runtime_cleanup() {
  // No suspension point between the test and the set: concurrent first calls register once.
  if (_cleanup_registered) return;
  std::shared_ptr<vesk_inference::BaseLMInvoker> invoker = _transformer->lm_invoker();
  auto* releasable = dynamic_cast<vesk_inference::ReleaseResourcesCapability*>(invoker.get());
  if (releasable == nullptr) return;  // looked for again on the next call
  host::EventLoop* loop = host::current_loop();
  if (loop == nullptr) return;
  register_loop_cleanup_callback(
      *loop, [invoker, releasable] { releasable->release_resources(); }, extractor_logger());
  _cleanup_registered = true;
}

}  // namespace vesk_memory::knowledge
