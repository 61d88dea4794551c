// An ingest configuration provider over a configuration the test chose, and JSON reading
// helpers for the event tests.
#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/service/config/ingest_config.h"

namespace telvor::test {

using IngestConfig = service::config::ingest::Config;

// The built-in configuration unless the test edits `config` before calling provider().
struct ConfigFixture {
  IngestConfig config = service::config::ingest::defaultConfig();
  std::unique_ptr<IngestConfigProvider> owned;

  IngestConfigProvider& provider() {
    owned = std::make_unique<IngestConfigProvider>(
        "cfg-guid", [c = config](const std::string&) { return c; }, nullptr);
    return *owned;
  }
};

inline rapidjson::Document parseJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  return doc;
}

// The string member `key` of `object`, or "<absent>" / "<not a string>".
inline std::string str(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return "<not an object>";
  const auto m = object.FindMember(key);
  if (m == object.MemberEnd()) return "<absent>";
  return m->value.IsString() ? m->value.GetString() : "<not a string>";
}

inline bool has(const rapidjson::Value& object, const char* key) {
  return object.IsObject() && object.HasMember(key);
}

}  // namespace telvor::test
