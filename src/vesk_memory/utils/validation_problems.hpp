// ValidationProblems: gathers the failing fields of one record, then raises them together as
// one host::ValidationError, in the form every validated record of the library uses:
//
//   ValidationProblems problems("Model");
//   problems.add("user_id", "Field required");
//   problems.add("", "Value error, ...");     // an empty field stands for the record as a whole
//   problems.raise_if_any();  // "2 validation errors for Model\nuser_id\n  Field required\n  Value error, ..."
#pragma once

#include <string>
#include <string_view>

namespace vesk_memory::utils {

class ValidationProblems {
 public:
  explicit ValidationProblems(std::string_view model) : _model(model) {}

  void add(std::string_view field, std::string_view message);
  // Raises host::ValidationError when anything was added; returns otherwise.
  void raise_if_any() const;

 private:
  std::string _model;
  std::string _text;
  int _count = 0;
};

}  // namespace vesk_memory::utils
