/*
 * Drives a tree of JsonParser handlers from the SAX events of the rapidjson reader. parse wraps a
 * JsonHandlerStack in compat's DepthLimit. The stack keeps the chain of open handlers and hands
 * each scalar to the innermost one, together with the member name that preceded it. When an object
 * or array opens, it asks that handler for a child. A handler's exception unwinds out of the
 * reader and becomes code 18 of the "json_error" category.
 */
#include "telvor/core/json/parser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <deque>
#include <new>
#include <stdexcept>
#include <utility>

#include "compat/json/bounded_reader.h"
#include "telvor/core/logging/log.h"

namespace telvor {
namespace {

constexpr const char* kModule = "json";

// Category texts by code; the reader's own English messages go to the log lines instead.
constexpr const char* kMessages[] = {
    "Success",
    "The document is empty.",
    "The document root must not follow by other values.",
    "Invalid value.",
    "Missing a name for object member.",
    "Missing a colon after a name of object member.",
    "Missing a comma or '}' after an object member.",
    "Missing a comma or ']' after an array element.",
    "Incorrect hex digit after \\u escape in string.",
    "The surrogate pair in string is invalid.",
    "Invalid escape character in string.",
    "Missing a closing quotation mark in string.",
    "Invalid encoding in string.",
    "Number too big to be stored in double.",
    "Miss fraction part in number.",
    "Miss exponent in number.",
    "Parsing was terminated.",
    "Unspecific syntax error.",
    "ExceptionThrown",
};

}  // namespace

// A fresh ignoring child keeps the walk going; a null child here would make the next event throw
// in JsonHandlerStack::current.
std::shared_ptr<JsonParser> JsonDefaultParser::onObject(const std::string&) {
  return std::make_shared<JsonDefaultParser>(false);
}

std::shared_ptr<JsonParser> JsonDefaultParser::onArray(const std::string&) {
  return std::make_shared<JsonDefaultParser>(true);
}

// emplace leaves an existing entry untouched, which is why the first of two equal names wins;
// nested members go to child parsers and never arrive here.
void StringMapParser::onString(const std::string& name, const std::string& value) { target->emplace(name, value); }

const char* JsonErrorCategoryImpl::name() const noexcept { return "json_error"; }

std::string JsonErrorCategoryImpl::message(int value) const {
  // Example: 3 gives "Invalid value.", 18 "ExceptionThrown", and 19 or -1 the unrecognized text.
  if (value >= 0 && value < static_cast<int>(std::size(kMessages))) return kMessages[value];
  return "Unrecognized JSON error code " + std::to_string(value);
}

const std::error_category& jsonErrorCategory() {
  static const JsonErrorCategoryImpl instance;
  return instance;
}

namespace json {

// The reader's handler for one parse: routes each event to the innermost open parser.
class JsonHandlerStack {
 public:
  explicit JsonHandlerStack(std::shared_ptr<JsonParser> root) : root(std::move(root)) {}

  bool Null() {
    current().onNull(pendingName);
    // Each value consumes its member name; inside arrays no Key precedes the elements, so they
    // reach the handler with an empty name.
    pendingName.clear();
    return true;
  }
  bool Bool(bool b) {
    current().onBool(pendingName, b);
    pendingName.clear();
    return true;
  }
  bool Int(int i) { return signedValue(i); }
  bool Int64(int64_t i) { return signedValue(i); }
  bool Uint(unsigned u) { return unsignedValue(u); }
  bool Uint64(uint64_t u) { return unsignedValue(u); }
  bool Double(double d) {
    current().onDouble(pendingName, d);
    pendingName.clear();
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }  // not enabled by the flags
  bool String(const char* s, rapidjson::SizeType length, bool) {
    current().onString(pendingName, std::string(s, length));
    pendingName.clear();
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    pendingName.assign(s, length);
    return true;
  }
  bool StartObject() {
    // Only the first object opens without asking a parent; a document whose root is an array or
    // scalar reaches current() with an empty stack and throws.
    if (!rootStarted) {
      // The root object's members go straight to the caller's parser.
      stack.push_back(root);
      rootStarted = true;
      return true;
    }
    // A null child is pushed as is, so any event inside that container, even its end, throws in
    // current().
    push(current().onObject(pendingName));
    return true;
  }
  bool StartArray() {
    push(current().onArray(pendingName));
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  JsonParser& current() {
    if (stack.empty() || !stack.back())
      throw std::runtime_error("JSON Parse Error: No Current Handler for item: " + pendingName);
    return *stack.back();
  }
  bool signedValue(int64_t i) {
    current().onInt(pendingName, i);
    pendingName.clear();
    return true;
  }
  bool unsignedValue(uint64_t u) {
    current().onUint(pendingName, u);
    pendingName.clear();
    return true;
  }
  void push(std::shared_ptr<JsonParser> child) {
    stack.push_back(std::move(child));
    pendingName.clear();
  }
  bool end() {
    if (!pendingName.empty()) throw std::runtime_error("End Object with a spare name: " + pendingName);
    // onEnd runs before the pop, so the closing handler is still current when told; for the root
    // object the pop empties the stack.
    current().onEnd();
    stack.pop_back();
    return true;
  }

  std::deque<std::shared_ptr<JsonParser>> stack;  // the last entry is the current parser
  std::shared_ptr<JsonParser> root;
  bool rootStarted = false;
  std::string pendingName;  // the last member name not yet consumed
};

void logParseError(const std::string& reason, size_t position) {
  TELVOR_SLOG(debug, kModule, "JsonParser Failed to parse at: " << position << " Reason: " << reason);
}

std::error_code parse(const std::string& text, std::shared_ptr<JsonParser> root) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  JsonHandlerStack handler(std::move(root));
  compat::json::DepthLimit<JsonHandlerStack> limited(handler);
  rapidjson::Reader reader;
  try {
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, limited);
    if (result.IsError()) {
      // Tell is the byte count consumed when the reader stopped; the returned value is the
      // reader's own code, matching the message table's order.
      logParseError(rapidjson::GetParseError_En(result.Code()), stream.Tell());
      return {static_cast<int>(result.Code()), jsonErrorCategory()};
    }
  } catch (const std::bad_alloc&) {
    return {kExceptionThrown, jsonErrorCategory()};
  } catch (const std::exception& e) {
    // Covers the throws of current() and end() as well as those of user handlers.
    logParseError(e.what(), stream.Tell());
    return {kExceptionThrown, jsonErrorCategory()};
  }
  return {0, jsonErrorCategory()};
}

}  // namespace json
}  // namespace telvor
