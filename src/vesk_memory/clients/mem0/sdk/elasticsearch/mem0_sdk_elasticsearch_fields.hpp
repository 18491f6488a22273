// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): how the memory index maps each
// metadata key, which decides how a filter condition on it is asked. Do not include elsewhere.
//
//   es_detail::MetadataFieldCatalog catalog(client, "memories");
//   es_detail::FieldReading reading = catalog.shapes({"topic", "score"});
//   bool partial = catalog.holds_unindexed_values("metadata.topic.keyword", scope_query);
//
// The shapes come from the index's mapping, read on first use and read again whenever a key is
// asked for that the last reading did not map: a mapped field never changes type, so what was
// read stays true. A reading of an index of the earlier layout is never used twice: a migration
// may put an index of this version's layout under the name at any moment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/json.hpp"

namespace elasticsearch {
class Elasticsearch;
}

namespace vesk_memory::clients::es_detail {

// What the index can answer about one metadata key.
struct FieldShape {
  enum class Kind {
    absent,       // not mapped: no document holds a value there
    text,         // texts, matched whole at `exact_path`
    number,       // numbers at `path`; exactly as stored only when `numbers_exact`
    boolean,      // booleans at `path`
    date,         // dates at `path`, their text at `exact_path` when it has one
    object,       // mappings
    unsupported,  // a mapping no condition can be asked of exactly (analysed text alone, ip, ...)
  };
  Kind kind = Kind::absent;
  std::string path;        // "metadata.<key>"
  std::string exact_path;  // the whole value as one term; empty when there is none
  // Values longer than this many characters are not indexed at `exact_path`.
  std::optional<std::int64_t> ignore_above;
  // A date sub-field holding the values that read as dates (the others are left out of it).
  std::string instant_path;
  std::string type;  // the mapped type, for messages
  // Whether the number field keeps every number as stored: a double does; the whole-number
  // types cut fractions and the narrower floating types round, so a condition on them could
  // select rows the engine would not.
  bool numbers_exact = false;
  // Whether the date field reads stored texts as the filters read date-times, so a range with a
  // date-time bound compares as the engine compares.
  bool instants_exact = false;
};

// One reading of the index's mapping, as the filters use it.
struct FieldReading {
  std::map<std::string, FieldShape> shapes;
  // The index the mapping answer came from (the name itself, or the index behind an alias).
  std::string concrete_index;
  // Whether that index has this version's layout (its metadata templates, date detection off).
  bool current_layout = false;
};


// The "metadata" properties of a get-mapping answer; empty where a level is missing. An alias
// is answered under the concrete index's name, so an answer without our name is read through
// its first entry.
host::Json metadata_mapping_properties(const host::Json& mapping, const std::string& collection_name);

// The shape of metadata key `key` under the "metadata" properties `properties`.
FieldShape field_shape(const host::Json& properties, const std::string& key);

// Whether `mappings` (an index's "mappings") is this version's layout of the memory index: date
// detection off, the metadata templates, and the template of the folded texts (every document
// of such an index holds its texts case-folded).
bool is_current_layout(const host::Json& mappings);

// NOTE: thread-safe.
class MetadataFieldCatalog {
 public:
  // REQUIRES: `client` outlives the catalog.
  MetadataFieldCatalog(const elasticsearch::Elasticsearch& client, std::string index);

  // The shape of each key. Reads the mapping when none was read yet, when one of the keys is
  // not mapped in the last reading, or when the last reading was of the earlier layout. Raises
  // the client's errors.
  FieldReading shapes(const std::set<std::string>& keys);

  // Whether a document matching `scope` (a query clause) holds a value that `path` (a keyword
  // field with ignore_above) left out of its index. Raises the client's errors.
  bool holds_unindexed_values(const std::string& path, const host::Json& scope) const;

  // Whether a document matching both `condition` and `scope` (query clauses; a null scope is
  // every document) exists. An answer without a count counts as yes. Raises the client's errors.
  bool holds_any(const host::Json& condition, const host::Json& scope) const;

  // Drops the last reading: the next use reads the mapping again.
  void forget();

 private:
  struct Reading {
    host::Json properties;
    std::string concrete_index;
    bool current_layout = false;
  };

  Reading _read() const;

  const elasticsearch::Elasticsearch& _client;
  const std::string _index;
  std::mutex _mutex;
  std::shared_ptr<const Reading> _reading;  // guarded by _mutex; null until first read
};

}  // namespace vesk_memory::clients::es_detail
