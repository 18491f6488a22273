// The SQL data stores: one interface over SQLite and PostgreSQL.
#pragma once

#include "vesk_datastore/sql/base_sql_data_store.hpp"
#include "vesk_datastore/sql/errors.hpp"
#include "vesk_datastore/sql/postgresql_data_store.hpp"
#include "vesk_datastore/sql/sqlite_data_store.hpp"
#include "vesk_datastore/sql/table_model.hpp"
