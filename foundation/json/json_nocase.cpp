#include "foundation/json/json_nocase.h"

#include <json/json.h>

#include <exception>
#include <memory>

namespace zuvu::json {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Rebuilds objects so that names differing only in case become one member.
Json::Value fold(const Json::Value& in) {
  if (in.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const auto& item : in) out.append(fold(item));
    return out;
  }
  if (!in.isObject()) return in;
  Json::Value out(Json::objectValue);
  for (auto it = in.begin(); it != in.end(); ++it) setMember(out, it.name(), fold(*it));
  return out;
}

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool parse(const std::string& text, Json::Value& out, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value raw;
  std::string err;
  // The reader throws instead of failing on some texts (nesting past its depth limit): outside
  // data must never end the process, so those fail like any other text that is not JSON.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &raw, &err)) {
      if (errors) *errors = err;
      return false;
    }
  } catch (const std::exception& e) {
    if (errors) *errors = e.what();
    return false;
  }
  out = fold(raw);
  return true;
}

const Json::Value* findMember(const Json::Value& object, std::string_view name) {
  if (!object.isObject()) return nullptr;
  // An exact match is the common case and the cheapest.
  if (const Json::Value* exact = object.find(name.data(), name.data() + name.size())) return exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalsNoCase(it.name(), name)) return &*it;
  return nullptr;
}

Json::Value* findMember(Json::Value& object, std::string_view name) {
  return const_cast<Json::Value*>(findMember(static_cast<const Json::Value&>(object), name));
}

std::string getString(const Json::Value& object, std::string_view name, const std::string& fallback) {
  const Json::Value* v = findMember(object, name);
  if (!v || v->isNull() || v->isObject() || v->isArray()) return fallback;
  return v->asString();
}

void setMember(Json::Value& object, std::string_view name, const Json::Value& value) {
  if (Json::Value* existing = findMember(object, name)) {
    *existing = value;
    return;
  }
  object[std::string(name)] = value;
}

}  // namespace zuvu::json
