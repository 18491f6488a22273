// The contract of the SQL data stores, run on SQLite and on a throwaway PostgreSQL server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "support/sql_stores.hpp"
#include "vesk_datastore/sql/base_sql_data_store.hpp"

namespace {

using namespace std::chrono_literals;
using vesk_datastore::Column;
using vesk_datastore::ColumnType;
using vesk_datastore::ColumnValue;
using vesk_datastore::Row;
using vesk_datastore::TableModel;

const TableModel KINDS("kinds",
                       {{"id", ColumnType::text},
                        {"note", ColumnType::text, std::string("{}")},
                        {"flag", ColumnType::boolean, true},
                        {"count", ColumnType::integer},
                        {"score", ColumnType::floating},
                        {"at", ColumnType::datetime}},
                       "id");

std::string kinds_ddl(std::string_view backend) {
  const bool pg = backend == "postgresql";
  return std::string("CREATE TABLE kinds (id VARCHAR NOT NULL PRIMARY KEY, note VARCHAR, flag BOOLEAN, ") +
         "count BIGINT, score " + (pg ? "DOUBLE PRECISION" : "REAL") + ", at " +
         (pg ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME") + ");";
}

// A table whose "seq" the database numbers in insertion order: an identity on PostgreSQL, a
// trigger on SQLite (whose body's inner ";" the script runner keeps inside the statement).
const TableModel SEQUENCED("sequenced",
                           {{"id", ColumnType::text},
                            {"at", ColumnType::datetime},
                            {.name = "seq", .type = ColumnType::integer, .assigned_by_database = true}},
                           "id");

std::string sequenced_ddl(std::string_view backend) {
  if (backend == "postgresql") {
    return "CREATE TABLE sequenced (id VARCHAR NOT NULL PRIMARY KEY, at TIMESTAMP WITHOUT TIME ZONE, "
           "seq BIGINT GENERATED ALWAYS AS IDENTITY);";
  }
  return "CREATE TABLE sequenced (id VARCHAR NOT NULL PRIMARY KEY, at DATETIME, seq INTEGER);\n"
         "CREATE TRIGGER sequenced_seq AFTER INSERT ON sequenced\n"
         "BEGIN\n"
         "  UPDATE sequenced SET seq = (SELECT COALESCE(MAX(seq), 0) + 1 FROM sequenced) WHERE rowid = NEW.rowid;\n"
         "END;\n"
         "CREATE INDEX ix_sequenced_at ON sequenced (at);";
}

host::UtcTime at(std::int64_t micros) { return host::UtcTime(std::chrono::microseconds(micros)); }

ColumnValue text(const char* value) { return std::string(value); }

class SqlDataStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    _opened = test_support::open_sql_store(GetParam());
    if (!_opened.store) GTEST_SKIP() << _opened.skip_reason;
    store().execute_script(kinds_ddl(GetParam()));
    store().execute_script(sequenced_ddl(GetParam()));
  }

  vesk_datastore::BaseSQLDataStore& store() { return *_opened.store; }

  // The stored row with that id, every column.
  Row row(const std::string& id) { return row_of(KINDS, id); }
  Row row_of(const TableModel& model, const std::string& id) {
    auto rows = store().read(model, {.conditions = {{"id", id}}});
    EXPECT_EQ(rows.size(), 1u) << id;
    return rows.empty() ? Row{} : rows.front();
  }

  std::vector<std::string> ids(const vesk_datastore::QueryFilter& filter,
                               const vesk_datastore::QueryOptions& options) {
    std::vector<std::string> out;
    for (const Row& r : store().read(KINDS, filter, options)) out.push_back(std::get<std::string>(r.at("id")));
    return out;
  }

 private:
  test_support::OpenedSqlStore _opened;
};

TEST_P(SqlDataStore, EachColumnKindRoundTrips) {
  struct Case {
    const char* column;
    ColumnValue value;
  };
  const Case cases[] = {
      {"note", text("plain")},
      {"note", text("")},
      {"note", text("caf\u00e9 \u2713 \xf0\x9f\x8d\xb5")},
      {"note", text("line\nbreak\ttab")},
      {"flag", true},
      {"flag", false},
      {"count", std::int64_t{0}},
      {"count", std::int64_t{-1}},
      {"count", std::numeric_limits<std::int64_t>::max()},
      {"count", std::numeric_limits<std::int64_t>::min()},
      {"score", 0.1},
      {"score", -2.5e-300},
      {"score", 1e300},
      {"score", 0.0},
      {"at", at(0)},
      {"at", at(1'700'000'000'000'001)},  // one microsecond past a whole second
      {"at", at(946'684'799'999'999)},    // 1999-12-31 23:59:59.999999
      {"at", at(1'765'533'600'000'000)},  // a whole second: no fraction stored
      {"count", nullptr},
      {"score", nullptr},
      {"at", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "r" + std::to_string(n++);
    SCOPED_TRACE(id + " " + c.column);
    store().create(KINDS, {Row{{"id", id}, {c.column, c.value}}});
    EXPECT_EQ(row(id).at(c.column), c.value);
  }
}

TEST_P(SqlDataStore, InsertDefaultsFillAbsentAndNullColumns) {
  store().create(KINDS, {Row{{"id", text("absent")}},
                         Row{{"id", text("null")}, {"note", nullptr}, {"flag", nullptr}},
                         Row{{"id", text("given")}, {"note", text("x")}, {"flag", false}}});
  struct Case {
    const char* id;
    ColumnValue note;
    ColumnValue flag;
  };
  const Case cases[] = {{"absent", text("{}"), true}, {"null", text("{}"), true}, {"given", text("x"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Row stored = row(c.id);
    EXPECT_EQ(stored.at("note"), c.note);
    EXPECT_EQ(stored.at("flag"), c.flag);
    EXPECT_EQ(stored.at("count"), ColumnValue(nullptr));  // no default: left null
  }
}

TEST_P(SqlDataStore, ReadFiltersOrdersAndSelects) {
  store().create(KINDS, {Row{{"id", text("b")}, {"at", at(2'000'000)}, {"note", text("n")}},
                         Row{{"id", text("c")}, {"at", at(3'000'000)}, {"note", text("n")}, {"flag", false}},
                         Row{{"id", text("a")}, {"at", at(1'000'001)}, {"note", text("n")}},
                         Row{{"id", text("z")}, {"at", at(4'000'000)}, {"note", text("other")}}});
  EXPECT_EQ(ids({.conditions = {{"note", text("n")}}}, {.order_by = "at", .order_desc = true}),
            (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids({.conditions = {{"note", text("n")}}}, {.order_by = "at"}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids({.conditions = {{"note", text("n")}, {"flag", true}}}, {.order_by = "at"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids({.conditions = {{"count", nullptr}, {"flag", false}}}, {.order_by = "id"}),
            (std::vector<std::string>{"c"}));

  const auto rows = store().read(KINDS, {.conditions = {{"id", text("a")}}},
                                 {.columns = std::vector<std::string>{"flag", "id"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{{"id", text("a")}, {"flag", true}}));
}

TEST_P(SqlDataStore, TiesAreOrderedByTheSecondColumnInTheSameDirection) {
  // Ids against insertion order, so neither the key nor chance can pass for it.
  store().create(SEQUENCED, {Row{{"id", text("z")}, {"at", at(5)}}, Row{{"id", text("y")}, {"at", at(5)}}});
  store().create(SEQUENCED, {Row{{"id", text("x")}, {"at", at(5)}}, Row{{"id", text("old")}, {"at", at(1)}}});
  const auto ids_of = [&](vesk_datastore::QueryOptions options) {
    std::vector<std::string> out;
    for (const Row& r : store().read(SEQUENCED, {}, options)) out.push_back(std::get<std::string>(r.at("id")));
    return out;
  };
  EXPECT_EQ(ids_of({.order_by = "at", .then_by = "seq", .order_desc = true}),
            (std::vector<std::string>{"x", "y", "z", "old"}));
  EXPECT_EQ(ids_of({.order_by = "at", .then_by = "seq"}), (std::vector<std::string>{"old", "z", "y", "x"}));
  EXPECT_EQ(row_of(SEQUENCED, "x").at("seq"), ColumnValue(std::int64_t{3}));
}

TEST_P(SqlDataStore, AColumnTheDatabaseAssignsIsNeverWritten) {
  const std::string refusal = "Column 'seq' of table 'sequenced' is assigned by the database";
  const std::function<void()> writes[] = {
      [&] { store().create(SEQUENCED, {Row{{"id", text("a")}, {"seq", std::int64_t{7}}}}); },
      [&] { store().update(SEQUENCED, {}, {{"seq", std::int64_t{7}}}); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "no error";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), refusal);
    }
  }
  // A null stands for "no value", as for every other column.
  store().create(SEQUENCED, {Row{{"id", text("b")}, {"seq", nullptr}}});
  EXPECT_EQ(row_of(SEQUENCED, "b").at("seq"), ColumnValue(std::int64_t{1}));
}

TEST_P(SqlDataStore, UpdateReturnsTheMatchedCountAndChangesOnlyThoseRows) {
  store().create(KINDS, {Row{{"id", text("a")}}, Row{{"id", text("b")}}, Row{{"id", text("c")}, {"flag", false}}});
  EXPECT_EQ(store().update(KINDS, {.conditions = {{"flag", true}}}, {{"count", std::int64_t{7}}, {"note", text("x")}}), 2);
  EXPECT_EQ(store().update(KINDS, {.conditions = {{"id", text("missing")}}}, {{"count", std::int64_t{1}}}), 0);
  EXPECT_EQ(store().update(KINDS, {.conditions = {{"id", text("c")}}}, {{"at", at(5)}, {"score", nullptr}}), 1);
  EXPECT_EQ(row("a").at("count"), ColumnValue(std::int64_t{7}));
  EXPECT_EQ(row("b").at("note"), text("x"));
  EXPECT_EQ(row("c").at("count"), ColumnValue(nullptr));
  EXPECT_EQ(row("c").at("at"), ColumnValue(at(5)));
}

TEST_P(SqlDataStore, UnknownColumnsAreRefusedBeforeAnySql) {
  struct Case {
    const char* name;
    std::function<void(vesk_datastore::BaseSQLDataStore&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"row", [](auto& s) { s.create(KINDS, {Row{{"id", text("ok")}}, Row{{"id", text("x")}, {"nope", text("v")}}}); },
       "Unknown column 'nope' for table 'kinds' in row"},
      {"filter", [](auto& s) { s.read(KINDS, {.conditions = {{"id\" OR 1=1 --", text("v")}}}); },
       "Unknown column 'id\" OR 1=1 --' for table 'kinds' in filters"},
      {"update", [](auto& s) { s.update(KINDS, {}, {{"flag; DROP TABLE kinds", true}}); },
       "Unknown column 'flag; DROP TABLE kinds' for table 'kinds' in update_values"},
      {"update filter", [](auto& s) { s.update(KINDS, {.conditions = {{"ID", text("a")}}}, {{"flag", true}}); },
       "Unknown column 'ID' for table 'kinds' in filters"},
      {"columns", [](auto& s) { s.read(KINDS, {}, {.columns = std::vector<std::string>{"id", "*"}}); },
       "Unknown column '*' for table 'kinds' in columns"},
      {"order_by", [](auto& s) { s.read(KINDS, {}, {.order_by = "at DESC, id"}); },
       "Unknown column 'at DESC, id' for table 'kinds' in order_by"},
      {"then_by", [](auto& s) { s.read(KINDS, {}, {.order_by = "at", .then_by = "rowid"}); },
       "Unknown column 'rowid' for table 'kinds' in then_by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(store());
      ADD_FAILURE() << "no error";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // The refused create wrote nothing, not even its valid first row.
  EXPECT_TRUE(store().read(KINDS).empty());
}

TEST_P(SqlDataStore, AValueOfTheWrongKindIsATypeErrorNamingTheColumn) {
  try {
    store().create(KINDS, {Row{{"id", text("a")}, {"flag", text("yes")}}});
    ADD_FAILURE() << "no error";
  } catch (const host::TypeError& error) {
    EXPECT_EQ(error.message(), "Value for column 'flag' must be boolean");
  }
  EXPECT_TRUE(store().read(KINDS).empty());
}

TEST_P(SqlDataStore, QuotesAndCommentMarkersAreStoredVerbatim) {
  const std::vector<std::string> texts = {
      "it's", "'); DROP TABLE kinds; --", "a\"b", "-- not a comment", "/* nor this */", "$1 ? :name", "\\' \\\\"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    store().create(KINDS, {Row{{"id", texts[i]}, {"note", texts[i]}}});
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const auto rows = store().read(KINDS, {.conditions = {{"note", t}}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("id"), ColumnValue(t));
    EXPECT_EQ(store().update(KINDS, {.conditions = {{"id", t}}}, {{"note", t + t}}), 1);
    EXPECT_EQ(row(t).at("note"), ColumnValue(t + t));
  }
  EXPECT_EQ(store().read(KINDS).size(), texts.size());
}

TEST_P(SqlDataStore, CreateIsAllOrNothing) {
  store().create(KINDS, {Row{{"id", text("taken")}}});
  EXPECT_THROW(store().create(KINDS, {Row{{"id", text("new")}}, Row{{"id", text("taken")}}}), host::Exception);
  EXPECT_TRUE(store().read(KINDS, {.conditions = {{"id", text("new")}}}).empty());
  // The store stays usable after the rolled-back transaction.
  store().create(KINDS, {Row{{"id", text("new")}}});
  EXPECT_EQ(store().read(KINDS).size(), 2u);
}

// Names that are keywords, or hold a quote or a blank, reach SQL only as quoted identifiers.
const TableModel AWKWARD_NAMES("order",
                               {{"select", ColumnType::text},
                                {"group", ColumnType::integer},
                                {"we\"ird name", ColumnType::text},
                                {.name = "added", .type = ColumnType::text, .may_be_absent = true}},
                               "select");

TEST_P(SqlDataStore, KeywordAndQuoteHoldingNamesAreQuotedAsIdentifiers) {
  store().execute_script("CREATE TABLE \"order\" (\"select\" VARCHAR NOT NULL PRIMARY KEY, \"group\" BIGINT, "
                         "\"we\"\"ird name\" VARCHAR);");
  store().create(AWKWARD_NAMES, {Row{{"select", text("a")}, {"group", std::int64_t{2}}, {"we\"ird name", text("x")}},
                                 Row{{"select", text("b")}, {"group", std::int64_t{1}}}});
  EXPECT_EQ(store().update(AWKWARD_NAMES, {.conditions = {{"group", std::int64_t{1}}}}, {{"we\"ird name", text("y")}}), 1);
  const auto rows = store().read(AWKWARD_NAMES, {}, {.order_by = "group", .then_by = "select", .order_desc = true});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{{"select", text("a")}, {"group", std::int64_t{2}}, {"we\"ird name", text("x")}}));
  EXPECT_EQ(rows[1], (Row{{"select", text("b")}, {"group", std::int64_t{1}}, {"we\"ird name", text("y")}}));
  EXPECT_TRUE(store().has_column(AWKWARD_NAMES, "we\"ird name"));
  EXPECT_FALSE(store().has_column(AWKWARD_NAMES, "added"));
}

TEST_P(SqlDataStore, AColumnAddedLaterIsFoundInTheCatalogOnceTheRecheckIsDue) {
  // A look that found the column missing stands for the recheck interval; a later look finds
  // the column a migration added meanwhile, and reads of every column then include it.
  store().set_column_recheck_interval(std::chrono::hours(1));
  store().execute_script("CREATE TABLE \"order\" (\"select\" VARCHAR NOT NULL PRIMARY KEY, \"group\" BIGINT, "
                         "\"we\"\"ird name\" VARCHAR);");
  store().create(AWKWARD_NAMES, {Row{{"select", text("a")}}});
  EXPECT_FALSE(store().has_column(AWKWARD_NAMES, "added"));
  EXPECT_EQ(store().read(AWKWARD_NAMES).front().count("added"), 0u);

  store().execute_script("ALTER TABLE \"order\" ADD COLUMN added VARCHAR;");
  store().execute_script("UPDATE \"order\" SET added = 'later';");
  EXPECT_FALSE(store().has_column(AWKWARD_NAMES, "added")) << "the missing column is taken as missing until the recheck";
  store().set_column_recheck_interval(std::chrono::milliseconds(0));
  EXPECT_TRUE(store().has_column(AWKWARD_NAMES, "added"));
  EXPECT_EQ(store().read(AWKWARD_NAMES).front().at("added"), text("later"));
  // Only the model's own columns can be asked about.
  EXPECT_THROW(store().has_column(AWKWARD_NAMES, "rowid"), host::ValueError);
  EXPECT_TRUE(store().has_column(KINDS, "id"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlDataStore, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
