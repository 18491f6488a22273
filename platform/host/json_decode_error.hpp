// Python's json.JSONDecodeError, thrown by host::json_loads (host/pyjson.hpp). Kept apart so
// the widely included pyjson.hpp does not pull in the error family.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/errors.hpp"

namespace host {

// Python's json.JSONDecodeError, a ValueError. Its message is
// "<msg>: line L column C (char P)", positions counted in code points as Python does.
class JSONDecodeError : public virtual ValueError {
 public:
  // `byte_pos` is a byte offset into `doc`.
  JSONDecodeError(std::string msg, std::string_view doc, std::size_t byte_pos);
  std::string class_name() const override { return "JSONDecodeError"; }
  std::string module_name() const override { return "json.decoder"; }

  const std::string& msg() const noexcept { return _msg; }
  std::size_t pos() const noexcept { return _pos; }  // code points
  std::size_t lineno() const noexcept { return _lineno; }
  std::size_t colno() const noexcept { return _colno; }

 private:
  std::string _msg;
  std::size_t _pos = 0;
  std::size_t _lineno = 1;
  std::size_t _colno = 1;
};

}  // namespace host
