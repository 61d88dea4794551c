/*
 * Turns the profiler's XML property list into a generic JSON tree, then flattens it into one text
 * map per display. toValue converts dict, array and scalar elements recursively.
 * parseDisplayReport takes the first item list and reads each graphics processor's model and VRAM
 * once. It copies those fields into a record for each of that processor's displays, and
 * applyDisplay adds the primary flag and pixel size.
 */
#include "foundation/hardware/display_report.h"

#include <json/value.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>

namespace zuvu::hw {
namespace {

// Property-list value names as the system profiler writes them.
constexpr const char* kItems = "_items";
constexpr const char* kModel = "sppci_model";
constexpr const char* kVram = "spdisplays_vram";
constexpr const char* kVramShared = "_spdisplays_vram";
constexpr const char* kDisplays = "spdisplays_ndrvs";
constexpr const char* kMain = "spdisplays_main";
constexpr const char* kMainYes = "spdisplays_yes";
constexpr const char* kResolution = "_spdisplays_resolution";

// Splits at every occurrence of the separator, keeping empty parts.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces are kept: "a  b" split on " " gives "a", "" and "b", so a doubled blank makes
  // three parts, which vramInMB rejects.
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// A property-list element as a JSON value (scalars as text).
Json::Value toValue(const pugi::xml_node& node) {
  std::string name = node.name();
  if (name == "dict") {
    Json::Value dict(Json::objectValue);
    for (pugi::xml_node key = node.child("key"); key; key = key.next_sibling("key")) {
      // A key's value is its next element sibling, so comments and text nodes are skipped; a
      // trailing key with no value ends the dictionary.
      pugi::xml_node value = key.next_sibling();
      while (value && value.type() != pugi::node_element) value = value.next_sibling();
      if (!value) break;
      dict[key.text().as_string()] = toValue(value);
    }
    return dict;
  }
  if (name == "array") {
    Json::Value array(Json::arrayValue);
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) array.append(toValue(child));
    return array;
  }
  // Property-list booleans are empty elements, so the element's name becomes the text "true" or
  // "false"; numbers and strings keep their text.
  if (name == "true" || name == "false") return Json::Value(name);
  return Json::Value(node.text().as_string());
}

std::string textOf(const Json::Value& dict, const char* key) {
  const Json::Value* v = dict.find(key, key + std::char_traits<char>::length(key));
  // Only string members count; a missing or non-string member gives "", which callers treat as
  // absent.
  return v && v->isString() ? v->asString() : std::string();
}

void applyDisplay(const Json::Value& display, TextMap& record) {
  if (textOf(display, kMain) == kMainYes) record["isPrimary"] = "true";
  std::vector<std::string> parts = split(textOf(display, kResolution), " x ");
  if (parts.size() != 2) return;
  std::string width = parts[0];
  // "1920 x 1080 @ 60.00Hz" splits into "1920" and "1080 @ 60.00Hz", and the height is cut at " @
  // " to "1080"; without a rate, the whole second part is the height.
  std::string height = parts[1].substr(0, parts[1].find(" @ "));
  if (width.empty() || height.empty()) return;
  record["widthInPixels"] = width;
  record["heightInPixels"] = height;
}

}  // namespace

std::string vramInMB(const std::string& value) {
  std::vector<std::string> parts = split(value, " ");
  if (parts.size() != 2) return {};
  // Zeros are appended rather than multiplied, so "8 GB" becomes "8000", counted in decimal
  // thousands.
  if (parts[1] == "GB") return parts[0] + "000";
  if (parts[1] == "KB") {
    char text[64];
    // Divided in double and printed with six decimals: "512 KB" gives 0.512, printed as
    // "0.512000".
    std::snprintf(text, sizeof text, "%f", std::atof(parts[0].c_str()) / 1000.0);
    return text;
  }
  return parts[0];
}

bool parseDisplayReport(const std::string& xml, std::vector<TextMap>& displays) {
  // Cleared before any check, so every false result leaves the list empty.
  displays.clear();
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return false;
  pugi::xml_node root = doc.child("plist").find_child([](const pugi::xml_node& n) {
    return n.type() == pugi::node_element;
  });
  if (!root || std::string(root.name()) != "array") return false;
  const Json::Value report = toValue(root);
  if (report.empty() || !report[0].isObject()) return false;
  const Json::Value& items = report[0][kItems];
  if (!items.isArray() || items.empty()) return false;

  for (const Json::Value& item : items) {
    if (!item.isObject() || item.empty()) continue;
    TextMap gpu;
    if (std::string model = textOf(item, kModel); !model.empty()) gpu["gpuModelName"] = model;
    std::string vram = textOf(item, kVram);
    // Falls back to the shared-memory VRAM key when the dedicated one is absent or not text.
    if (vram.empty()) vram = textOf(item, kVramShared);
    if (std::string mb = vramInMB(vram); !mb.empty()) gpu["vRAMInMB"] = mb;

    const Json::Value& screens = item[kDisplays];
    if (!screens.isArray() || screens.empty()) {
      // A graphics processor with no display list still gives one record: "0" by "0" and not
      // primary.
      TextMap record = gpu;
      record["widthInPixels"] = std::string(1, '0');
      record["heightInPixels"] = std::string(1, '0');
      record["isPrimary"] = "false";
      displays.push_back(record);
      continue;
    }
    for (const Json::Value& screen : screens) {
      TextMap record = gpu;
      record["widthInPixels"] = std::string(1, '0');
      record["heightInPixels"] = std::string(1, '0');
      record["isPrimary"] = "false";
      // Each record starts from the processor's fields and these defaults; a non-object entry
      // keeps the defaults unchanged.
      if (screen.isObject()) applyDisplay(screen, record);
      displays.push_back(record);
    }
  }
  return true;
}

}  // namespace zuvu::hw
