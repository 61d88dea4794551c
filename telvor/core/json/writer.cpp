/*
 * Builds one JSON object in memory and serialises it into a caller's string. JsonWriterBase keeps
 * the root document and a stack of open containers. Values are added to the innermost container,
 * and closing a container attaches it to the one below. Every value is allocated from the
 * document's allocator, so closed containers move into place. JsonStringWriter seeds the root from
 * the target's existing object, and flush rewrites the target.
 */
#include "telvor/core/json/writer.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "telvor/core/json/utils.h"

namespace telvor {

using rapidjson::Value;

JsonWriterBase::JsonWriterBase() { document.SetObject(); }

void JsonWriterBase::start(const std::string& name, rapidjson::Type type) {
  auto wrapper = std::make_shared<ObjectWrapper>();
  wrapper->value.SetNull();
  if (type == rapidjson::kArrayType)
    wrapper->value.SetArray();
  else
    wrapper->value.SetObject();
  // Taking c_str stops the name at its first NUL; an empty name later marks the container as an
  // array element.
  wrapper->name = name.c_str();
  open.push_back(std::move(wrapper));
}

void JsonWriterBase::startObject(const std::string& name) { start(name, rapidjson::kObjectType); }

void JsonWriterBase::startArray(const std::string& name) { start(name, rapidjson::kArrayType); }

// A kept container joins its parent by the value rules: named, it becomes a member of the next
// open object or the root; unnamed, it becomes an element of the next open array. Closing with
// nothing open does nothing.
void JsonWriterBase::endObject(bool keep) {
  if (open.empty()) return;
  std::shared_ptr<ObjectWrapper> closed = std::move(open.back());
  open.pop_back();
  if (!keep) return;
  if (!closed->name.empty())
    write(closed->name, std::move(closed->value));
  else
    append(std::move(closed->value));
}

void JsonWriterBase::endArray(bool keep) { endObject(keep); }

Value JsonWriterBase::text(const std::string& s) {
  // The text is copied with the document's allocator, and strlen sets its length, so a string
  // holding a, b, NUL, c is stored as "ab".
  return Value(s.c_str(), static_cast<rapidjson::SizeType>(std::strlen(s.c_str())), document.GetAllocator());
}

void JsonWriterBase::write(const std::string& key, Value value) {
  // The root is always an object here: the base constructor sets one, and only an object is copied
  // over it.
  Value& target = open.empty() ? static_cast<Value&>(document) : open.back()->value;
  // Callers never write a member into an array; such a write is dropped.
  if (!target.IsObject()) return;
  // AddMember does not look for an existing key, so a duplicate key gives two members.
  target.AddMember(text(key), value, document.GetAllocator());
}

void JsonWriterBase::append(Value value) {
  // Callers append only into an open array; anything else is dropped.
  if (open.empty() || !open.back()->value.IsArray()) return;
  open.back()->value.PushBack(value, document.GetAllocator());
}

void JsonWriterBase::writeString(const std::string& key, const std::string& value) { write(key, text(value)); }
void JsonWriterBase::writeBool(const std::string& key, bool value) { write(key, Value(value)); }
void JsonWriterBase::writeInt(const std::string& key, int64_t value) { write(key, Value(value)); }
void JsonWriterBase::writeUint(const std::string& key, uint64_t value) { write(key, Value(value)); }
void JsonWriterBase::writeDouble(const std::string& key, double value) { write(key, Value(value)); }
void JsonWriterBase::appendString(const std::string& value) { append(text(value)); }
void JsonWriterBase::appendBool(bool value) { append(Value(value)); }
void JsonWriterBase::appendInt(int64_t value) { append(Value(value)); }
void JsonWriterBase::appendUint(uint64_t value) { append(Value(value)); }
void JsonWriterBase::appendDouble(double value) { append(Value(value)); }

JsonStringWriter::JsonStringWriter(std::string& target, int maxDecimalPlaces, bool pretty)
    : target(target), maxDecimalPlaces(maxDecimalPlaces), pretty(pretty) {
  // Continue the object the caller's text holds; members are only ever added to an object.
  rapidjson::Document existing;
  // A parse error or a non-object root such as "[1]" leaves the empty root, and the next flush
  // replaces the target's text.
  if (!json::parseDocument(target, existing).IsError() && existing.IsObject())
    document.CopyFrom(existing, document.GetAllocator());
}

namespace {
template <class Writer>
void serialise(const rapidjson::Document& document, rapidjson::StringBuffer& buffer, int maxDecimalPlaces) {
  Writer writer(buffer);
  // A negative limit keeps the writer's default; with 3, the double 0.12345 is written as 0.123.
  if (maxDecimalPlaces >= 0) writer.SetMaxDecimalPlaces(maxDecimalPlaces);
  document.Accept(writer);
}
}  // namespace

void JsonStringWriter::flush() {
  rapidjson::StringBuffer buffer;
  if (pretty)
    serialise<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(document, buffer, maxDecimalPlaces);
  else
    serialise<rapidjson::Writer<rapidjson::StringBuffer>>(document, buffer, maxDecimalPlaces);
  // Each flush replaces the whole target with the full document.
  target.assign(buffer.GetString(), buffer.GetSize());
}

namespace json {
std::shared_ptr<JsonWriter> makeStringWriter(std::string& target, int maxDecimalPlaces, bool pretty) {
  return std::make_shared<JsonStringWriter>(target, maxDecimalPlaces, pretty);
}
}  // namespace json

}  // namespace telvor
