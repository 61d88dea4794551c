// Property-list files as the preferences system keeps them (the XML form): a dictionary of
// strings, numbers, booleans, dates, data, arrays and nested dictionaries, read whole. The SDK
// only reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvix::zyn {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;

struct PlistDate {
  std::string iso;  // as written in the file
};
struct PlistData {
  std::string bytes;
};

struct PlistValue {
  std::variant<std::string, int64_t, double, bool, PlistDate, PlistData, PlistArray, PlistDictionary> value;

  bool IsString() const { return std::holds_alternative<std::string>(value); }
  // Integers, reals and booleans: the platform's number objects.
  bool IsNumber() const;
  bool IsArray() const { return std::holds_alternative<PlistArray>(value); }
  bool IsDictionary() const { return std::holds_alternative<PlistDictionary>(value); }

  // The value's text form: a string itself, a number in decimal ("1" for true, "0" for false);
  // none for dates, data, arrays and dictionaries.
  std::optional<std::string> TextForm() const;
  // A number's whole value (a real is cut toward zero); 0 for anything else.
  int64_t IntValue() const;
  // The platform's truth of the value: a number that is not 0; a text that starts (after blanks,
  // a sign and zeros) with "Y", "y", "T", "t" or a digit 1-9; none for other kinds.
  std::optional<bool> BoolValue() const;
};

// The most a property-list file read here may hold: a preferences file keeps a few keys, far
// below this; anything bigger is refused unread.
constexpr size_t kPropertyListLimit = 1024 * 1024;

// The top-level dictionary of the file at `path`; false when the file is missing, not a
// property list or not a dictionary at its root. It is read as FileHandlingUtilsWithLocking's
// ReadFileContents reads (no link, a regular file, never waited on) and refused when larger than
// kPropertyListLimit.
bool LoadPropertyListDictionary(const std::string& path, PlistDictionary& out);

}  // namespace orvix::zyn
