#include "vesk_datastore/graph/neo4j_answer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/json_cursor.hpp"
#include "host/json_fields.hpp"
#include "host/pyjson.hpp"

namespace vesk_datastore::detail {

// File-local helpers, in a namespace of their own: a unity batch shares one translation unit.
namespace neo4j_answer {

constexpr const char* SEED_INDEXES_COLUMN = "seed_indexes";

constexpr std::size_t NO_COLUMN = static_cast<std::size_t>(-1);

// A result's column names, checked once before any row is read.
struct Columns {
  std::vector<std::string> names;
  // No name comes twice, so a row's values go into its mapping without a look-up.
  bool distinct = true;

  std::size_t index_of(std::string_view name) const {
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? NO_COLUMN : static_cast<std::size_t>(found - names.begin());
  }
};

Columns read_columns(const host::Json& result) {
  const host::Json& columns = host::require_array(host::json_member(result, "columns", "Neo4j result"),
                                                  "Neo4j result['columns']");
  Columns read;
  read.names.reserve(columns.size());
  for (const host::Json& column : columns) {
    std::string name = host::json_as<std::string>(column, "Neo4j column name");
    read.distinct = read.distinct && read.index_of(name) == NO_COLUMN;
    read.names.push_back(std::move(name));
  }
  return read;
}

// The values of each data entry of `result`, checked against the columns.
template <class Each>
void for_each_row(host::Json& result, const Columns& columns, Each each) {
  host::Json& data = host::require_array(host::json_member(result, "data", "Neo4j result"), "Neo4j result['data']");
  for (host::Json& entry : data) {
    host::Json& values = host::require_array(host::json_member(entry, "row", "Neo4j data entry"),
                                             "Neo4j data entry['row']");
    if (values.size() != columns.names.size())
      throw host::ValueError("Neo4j answer has a row of " + std::to_string(values.size()) + " values for " +
                             std::to_string(columns.names.size()) + " columns");
    each(values);
  }
}

// The mapping of a row's columns, but `left_out`, to its values, moved out of `values`.
host::Json row_mapping(const Columns& columns, host::Json& values, std::size_t left_out = NO_COLUMN) {
  host::Json row = host::Json::object();
  if (!columns.distinct) {
    for (std::size_t i = 0; i < columns.names.size(); ++i)
      if (i != left_out) row[columns.names[i]] = std::move(values[i]);
    return row;
  }
  auto& entries = row.get_ref<host::Json::object_t&>();
  entries.reserve(columns.names.size());
  for (std::size_t i = 0; i < columns.names.size(); ++i)
    if (i != left_out) entries.emplace_back(columns.names[i], std::move(values[i]));
  return row;
}

// The seed a "seed_indexes" entry names, or nothing for an entry that names none of `count`.
std::optional<std::size_t> named_seed(const host::Json& index, std::size_t count) {
  if (!index.is_number_integer() || index.get<long long>() < 0 || index.get<long long>() >= static_cast<long long>(count))
    return std::nullopt;
  return static_cast<std::size_t>(index.get<long long>());
}

// Lists record `record` under a seed once, however often its row names that seed.
void list_under_seed(std::vector<std::size_t>& listed, std::size_t record) {
  if (listed.empty() || listed.back() != record) listed.push_back(record);
}

// Keeps each row of a traversal statement once in `records`, as the mapping of its other
// columns, and lists its index under every seed its "seed_indexes" names (once per seed).
// Moves the values out of `result`, as read_rows() does.
void split_by_seed(host::Json& result, std::vector<host::Json>& records,
                   std::vector<std::vector<std::size_t>>& of_seed) {
  const Columns columns = read_columns(result);
  const std::size_t seed_column = columns.index_of(SEED_INDEXES_COLUMN);
  for_each_row(result, columns, [&](host::Json& values) {
    if (seed_column == NO_COLUMN || !values[seed_column].is_array())
      throw host::ValueError("Neo4j traversal row names no seed of the request: " +
                             (seed_column == NO_COLUMN ? std::string("no seed_indexes") : values[seed_column].dump()));
    for (const host::Json& index : values[seed_column]) {
      const auto seed = named_seed(index, of_seed.size());
      if (!seed) throw host::ValueError("Neo4j traversal row names no seed of the request: " + index.dump());
      list_under_seed(of_seed[*seed], records.size());
    }
    records.push_back(row_mapping(columns, values, seed_column));
  });
}


// One pass over the text of an answer, for read_traversal_answer_in_one_pass. Every value is
// read by json_raw_decode, as json_loads reads it; `Unknown` stops the pass at the first thing
// the plain shape does not have, for the general reader to judge.
class OnePassTraversalReader {
 public:
  using Unknown = host::JsonCursor::Unknown;

  OnePassTraversalReader(std::string_view text, SeedTraversals& found) : _cursor(text), _found(found) {}

  // The whole answer: {"results": [...], "errors": []} in either order, nothing after it.
  void read(std::size_t count) {
    bool results_read = false;
    bool errors_read = false;
    _cursor.read_object([&](std::string_view key) {
      if (key == "results" && !results_read) {
        results_read = true;
        std::size_t index = 0;
        _cursor.read_array([&] {
          if (index >= count) throw Unknown{};
          const bool nodes = index++ == 0;  // the nodes' statement comes first
          read_result(nodes ? _found.nodes : _found.relationships,
                      nodes ? _found.nodes_of_seed : _found.relationships_of_seed);
        });
        if (index != count) throw Unknown{};
      } else if (key == "errors" && !errors_read) {
        errors_read = true;
        _cursor.read_array([] { throw Unknown{}; });
      } else if (key == "results" || key == "errors") {
        throw Unknown{};
      } else {
        _cursor.skip_value();  // "commit", "lastBookmarks", ...: nothing the results need
      }
    });
    if (!results_read) throw Unknown{};
    _cursor.expect_end();
  }

 private:
  // {"columns": [texts, distinct, with "seed_indexes"], "data": [{"row": [...]}...]}
  void read_result(std::vector<host::Json>& records, std::vector<std::vector<std::size_t>>& of_seed) {
    std::vector<std::string> columns;
    std::size_t seed_column = 0;
    bool columns_read = false;
    bool data_read = false;
    _cursor.read_object([&](std::string_view key) {
      if (key == "columns" && !columns_read) {
        columns_read = true;
        host::Json names = _cursor.value();
        if (!names.is_array()) throw Unknown{};
        for (host::Json& name : names) {
          if (!name.is_string() || std::find(columns.begin(), columns.end(), name.get_ref<const std::string&>()) != columns.end())
            throw Unknown{};
          columns.push_back(std::move(name.get_ref<std::string&>()));
        }
        const auto seeds = std::find(columns.begin(), columns.end(), SEED_INDEXES_COLUMN);
        if (seeds == columns.end()) throw Unknown{};
        seed_column = static_cast<std::size_t>(seeds - columns.begin());
      } else if (key == "data" && columns_read && !data_read) {
        data_read = true;
        _cursor.read_array([&] { read_entry(columns, seed_column, records, of_seed); });
      } else if (key == "columns" || key == "data") {
        throw Unknown{};
      } else {
        _cursor.skip_value();
      }
    });
    if (!data_read) throw Unknown{};
  }

  // {"row": [values in column order]}: a record of the other columns, listed under its seeds.
  void read_entry(const std::vector<std::string>& columns, std::size_t seed_column, std::vector<host::Json>& records,
                  std::vector<std::vector<std::size_t>>& of_seed) {
    bool row_read = false;
    _cursor.read_object([&](std::string_view key) {
      if (key != "row") return _cursor.skip_value();  // "meta", which Neo4j sends with every row
      if (row_read) throw Unknown{};
      row_read = true;
      host::Json record = host::Json::object();
      auto& entries = record.get_ref<host::Json::object_t&>();
      entries.reserve(columns.size() - 1);
      std::size_t column = 0;
      _cursor.read_array([&] {
        if (column >= columns.size()) throw Unknown{};
        host::Json item = _cursor.value();
        if (column == seed_column) {
          if (!item.is_array()) throw Unknown{};
          for (const host::Json& index : item) {
            const auto seed = named_seed(index, of_seed.size());
            if (!seed) throw Unknown{};
            list_under_seed(of_seed[*seed], records.size());
          }
        } else {
          entries.emplace_back(columns[column], std::move(item));
        }
        ++column;
      });
      if (column != columns.size()) throw Unknown{};
      records.push_back(std::move(record));
    });
    if (!row_read) throw Unknown{};
  }

  // The walk over the text, read with its key(), _cursor.value(), _cursor.read_object() and _cursor.read_array().
  host::JsonCursor _cursor;
  SeedTraversals& _found;
};

}  // namespace neo4j_answer

std::vector<host::Json> answer_results(host::Json& answer, std::size_t count) {
  host::Json& answered = host::require_array(host::json_member(answer, "results", "Neo4j answer"),
                                             "Neo4j answer['results']");
  if (answered.size() != count)
    throw host::ValueError("Neo4j answer has " + std::to_string(answered.size()) + " results for " +
                           std::to_string(count) + " statements");
  std::vector<host::Json> results;
  results.reserve(answered.size());
  for (host::Json& result : answered) results.push_back(std::move(result));
  return results;
}

std::vector<host::Json> read_rows(host::Json& result) {
  const neo4j_answer::Columns columns = neo4j_answer::read_columns(result);
  std::vector<host::Json> rows;
  neo4j_answer::for_each_row(result, columns, [&](host::Json& values) { rows.push_back(neo4j_answer::row_mapping(columns, values)); });
  return rows;
}

void read_traversal_results(std::vector<host::Json>& results, SeedTraversals& found) {
  neo4j_answer::split_by_seed(results.at(0), found.nodes, found.nodes_of_seed);
  if (results.size() > 1) neo4j_answer::split_by_seed(results.at(1), found.relationships, found.relationships_of_seed);
}

bool read_traversal_answer_in_one_pass(std::string_view text, SeedTraversals& found, std::size_t count) {
  SeedTraversals read{.nodes_of_seed = std::vector<std::vector<std::size_t>>(found.nodes_of_seed.size()),
                      .relationships_of_seed = std::vector<std::vector<std::size_t>>(found.relationships_of_seed.size())};
  try {
    neo4j_answer::OnePassTraversalReader(text, read).read(count);
  } catch (const neo4j_answer::OnePassTraversalReader::Unknown&) {
    return false;
  } catch (const host::Exception&) {
    return false;  // text that is not JSON: the general reader raises its error
  }
  found = std::move(read);
  return true;
}

}  // namespace vesk_datastore::detail
