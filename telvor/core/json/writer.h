// An incremental JSON object writer: containers open and close like brackets, members and
// elements are added as typed values, and flush writes the whole object out. Always held
// through std::shared_ptr.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace telvor {

// Keys and string values are taken up to their first NUL character.
class JsonWriter {
 public:
  virtual ~JsonWriter() = default;
  virtual void startObject(const std::string& name) = 0;
  virtual void startArray(const std::string& name) = 0;
  // Closes the innermost container; `keep` false drops it with its content.
  virtual void endObject(bool keep) = 0;
  virtual void endArray(bool keep) = 0;
  // Members of the innermost open object (the root when none is open); a key written twice
  // appears twice.
  virtual void writeString(const std::string& key, const std::string& value) = 0;
  virtual void writeBool(const std::string& key, bool value) = 0;
  virtual void writeInt(const std::string& key, int64_t value) = 0;
  virtual void writeUint(const std::string& key, uint64_t value) = 0;
  virtual void writeDouble(const std::string& key, double value) = 0;
  // Elements of the innermost open array.
  virtual void appendString(const std::string& value) = 0;
  virtual void appendBool(bool value) = 0;
  virtual void appendInt(int64_t value) = 0;
  virtual void appendUint(uint64_t value) = 0;
  virtual void appendDouble(double value) = 0;
  // Writes the whole document out; containers still open are not part of it.
  virtual void flush() = 0;
};

// One open container and the name it will be attached under (empty for an array element).
struct ObjectWrapper {
  rapidjson::Value value;
  std::string name;
};

class JsonWriterBase : public JsonWriter {
 public:
  JsonWriterBase();
  void startObject(const std::string& name) override;
  void startArray(const std::string& name) override;
  void endObject(bool keep) override;
  void endArray(bool keep) override;
  void writeString(const std::string& key, const std::string& value) override;
  void writeBool(const std::string& key, bool value) override;
  void writeInt(const std::string& key, int64_t value) override;
  void writeUint(const std::string& key, uint64_t value) override;
  void writeDouble(const std::string& key, double value) override;
  void appendString(const std::string& value) override;
  void appendBool(bool value) override;
  void appendInt(int64_t value) override;
  void appendUint(uint64_t value) override;
  void appendDouble(double value) override;

 protected:
  rapidjson::Document document;  // root object
  std::deque<std::shared_ptr<ObjectWrapper>> open;  // innermost last

 private:
  void start(const std::string& name, rapidjson::Type type);
  void write(const std::string& key, rapidjson::Value value);
  void append(rapidjson::Value value);
  rapidjson::Value text(const std::string& s);
};

// Writes into the caller's string, continuing the object that the string already holds.
class JsonStringWriter : public JsonWriterBase {
 public:
  // `target` must outlive the writer; a negative `maxDecimalPlaces` means the library default.
  JsonStringWriter(std::string& target, int maxDecimalPlaces, bool pretty);
  // Compact, or indented by four spaces per level when pretty.
  void flush() override;

 private:
  std::string& target;
  int maxDecimalPlaces;
  bool pretty;
};

namespace json {
std::shared_ptr<JsonWriter> makeStringWriter(std::string& target, int maxDecimalPlaces, bool pretty);
}  // namespace json

}  // namespace telvor
