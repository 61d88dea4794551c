/*
 * Writes message data in the single-line form the page receives, and reads page data through the
 * project's JSON helpers.
 */
#include "ui/view_mediator/page_json.h"

#include <json/writer.h>

#include "foundation/json/json_nocase.h"

namespace ui {

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // Empty indentation makes the writer emit no line breaks; the added line feed ends the payload.
  writer["indentation"] = "";
  return Json::writeString(writer, value) + "\n";
}

bool parsePageJson(const std::string& text, Json::Value& out) { return zuvu::json::parse(text, out); }

std::string memberText(const Json::Value& object, const char* name) {
  if (!object.isObject()) return {};
  return zuvu::json::getString(object, name);
}

// Strings never count, so a member sent as the text "true" reads as false here.
bool memberFlag(const Json::Value& object, const char* name) {
  if (!object.isObject()) return false;
  const Json::Value* member = zuvu::json::findMember(object, name);
  if (!member) return false;
  if (member->isBool()) return member->asBool();
  if (member->isIntegral()) return member->asLargestInt() != 0;
  if (member->isDouble()) return member->asDouble() != 0.0;
  return false;
}

}  // namespace ui
