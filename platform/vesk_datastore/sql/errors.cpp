/*
 * Keeps the SQLSTATE in the error and hands the message to set_message.
 */
#include "vesk_datastore/sql/errors.hpp"

namespace vesk_datastore {

SQLDatabaseError::SQLDatabaseError(std::string message, std::string sqlstate)
    : _sqlstate(std::move(sqlstate)) {
  set_message(std::move(message));
}

}  // namespace vesk_datastore
