// Array handlers that append the elements of one JSON type to a list. Elements of any other
// type are skipped; a nested object or array gets an ignoring handler (never none), so it is
// walked over instead of ending the parse.
#pragma once

#include <string>
#include <vector>

#include "telvor/core/json/parser.h"

namespace telvor {

template <class T>
class ArrayParser;

// The string elements, in array order, appended to the list (which is not emptied first).
template <>
class ArrayParser<std::string> : public JsonDefaultParser {
 public:
  explicit ArrayParser(std::vector<std::string>* target) : JsonDefaultParser(true), target(target) {}
  void onString(const std::string&, const std::string& value) override { target->push_back(value); }

 private:
  std::vector<std::string>* target;  // not owned
};

}  // namespace telvor
