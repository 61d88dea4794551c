#include "zyn/platform/encoding/JsonText.h"

#include <json/json.h>

#include <memory>

namespace orvix::zyn {

bool ParseJsonText(const std::string& text, Json::Value& root) {
  // The reader throws, rather than answers false, for text nested deeper than its limit; outside
  // text must never get that far.
  try {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

std::string WriteJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

}  // namespace orvix::zyn
