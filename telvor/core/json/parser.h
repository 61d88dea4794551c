// The streaming, typed parse model: a tree of JsonParser handlers driven by the JSON reader.
// The SDK's structured inputs (configurations, service answers, flat string maps) are read
// this way, so no document is built and each handler keeps only what it wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

namespace telvor {

// Receives the members of one object (or the elements of one array, with empty names).
class JsonParser {
 public:
  virtual ~JsonParser() = default;
  virtual void onNull(const std::string& name) = 0;
  virtual void onBool(const std::string& name, bool value) = 0;
  // A negative integer (one written with a minus sign).
  virtual void onInt(const std::string& name, int64_t value) = 0;
  // A non-negative integer; counts, intervals and sizes arrive here.
  virtual void onUint(const std::string& name, uint64_t value) = 0;
  // A number with a fraction or exponent, or an integer too big for 64 bits.
  virtual void onDouble(const std::string& name, double value) = 0;
  virtual void onString(const std::string& name, const std::string& value) = 0;
  // The parser that receives the members of a nested object.
  virtual std::shared_ptr<JsonParser> onObject(const std::string& name) = 0;
  // The parser that receives the elements of a nested array.
  virtual std::shared_ptr<JsonParser> onArray(const std::string& name) = 0;
  // The object or array this parser receives has ended.
  virtual void onEnd() = 0;
  virtual bool isObject() = 0;
};

// The base of every typed parser: ignores everything, and walks nested containers with
// further ignoring parsers, so a subtree that nobody takes over costs only the walk.
class JsonDefaultParser : public JsonParser {
 public:
  explicit JsonDefaultParser(bool arrayMode = false) : arrayMode(arrayMode) {}
  void onNull(const std::string&) override {}
  void onBool(const std::string&, bool) override {}
  void onInt(const std::string&, int64_t) override {}
  void onUint(const std::string&, uint64_t) override {}
  void onDouble(const std::string&, double) override {}
  void onString(const std::string&, const std::string&) override {}
  std::shared_ptr<JsonParser> onObject(const std::string& name) override;
  std::shared_ptr<JsonParser> onArray(const std::string& name) override;
  void onEnd() override {}
  bool isObject() override { return !arrayMode; }

 protected:
  bool arrayMode;  // true while receiving array elements
};

// Collects the top-level string members into a map; the first occurrence of a name wins.
class StringMapParser : public JsonDefaultParser {
 public:
  explicit StringMapParser(std::unordered_map<std::string, std::string>* target) : target(target) {}
  void onString(const std::string& name, const std::string& value) override;

 private:
  std::unordered_map<std::string, std::string>* target;  // not owned
};

// The "json_error" category: 0 to 17 are the reader's parse errors, 18 a handler's exception.
class JsonErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const std::error_category& jsonErrorCategory();

namespace json {

// The code of a parse that a handler's exception ended.
constexpr int kExceptionThrown = 18;

// Parses `text`, whose root must be an object, into `root`. Returns a "json_error" code: 0 on
// success, the reader's code for malformed text, 18 when a handler threw a std::exception
// (a root array or scalar ends that way too). Other exceptions pass to the caller.
std::error_code parse(const std::string& text, std::shared_ptr<JsonParser> root);

// The debug line of a failed parse.
void logParseError(const std::string& reason, size_t position);

}  // namespace json
}  // namespace telvor
