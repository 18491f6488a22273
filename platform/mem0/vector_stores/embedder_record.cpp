#include "mem0/vector_stores/embedder_record.hpp"

namespace mem0 {

host::Json EmbedderRecord::to_json() const {
  return host::Json{{"provider", provider}, {"model", model}, {"dims", dims ? host::Json(*dims) : host::Json(nullptr)}};
}

std::optional<EmbedderRecord> EmbedderRecord::from_json(const host::Json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto provider = json.find("provider");
  const auto model = json.find("model");
  const auto dims = json.find("dims");
  if (provider == json.end() || !provider->is_string() || model == json.end() || !model->is_string() ||
      dims == json.end() || !(dims->is_null() || dims->is_number_integer()))
    return std::nullopt;
  EmbedderRecord record{.provider = provider->get<std::string>(), .model = model->get<std::string>()};
  if (!dims->is_null()) record.dims = dims->get<std::int64_t>();
  return record;
}

std::string EmbedderRecord::describe() const {
  std::string text = "provider '" + provider + "', model " + (model.empty() ? "(the provider's default)" : "'" + model + "'");
  text += dims ? ", " + std::to_string(*dims) + " dimensions" : ", its own width";
  return text;
}

EmbedderMismatchError::EmbedderMismatchError(const std::string& store, const std::string& recorded,
                                             const EmbedderRecord& configured) {
  set_message(store + " was written by the embedder " + recorded + ", and this engine's embedder is " +
              configured.describe() +
              ": vectors of two embedders cannot be compared, so its searches would find nothing. Configure the "
              "embedder that wrote it, or give this embedder a new store (another collection, index or file).");
}

void require_same_embedder(const std::string& store, const std::optional<host::Json>& recorded,
                           const EmbedderRecord& configured) {
  if (!recorded) return;
  const std::optional<EmbedderRecord> record = EmbedderRecord::from_json(*recorded);
  if (record && *record == configured) return;
  // The message names configured models: it is the public error's, not a library cause.
  throw EmbedderMismatchError(store, record ? record->describe() : "of a record that cannot be read", configured);
}

}  // namespace mem0
