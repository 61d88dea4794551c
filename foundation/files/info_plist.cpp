/*
 * Reads an XML property list file, optionally while acting as another identity, and collects its
 * top-level dictionary's scalar values as text. readText fetches the bytes under that identity,
 * then readPlistDictionary parses them with pugixml, finds the dict and pairs each key with the
 * element after it.
 */
#include "foundation/files/info_plist.h"

#include <cstring>
#include <pugixml.hpp>

namespace zuvu::files {
namespace {

bool readText(const std::string& path, const std::optional<compat::nolinks::Identity>& as, std::string& text) {
  // The identity is held for the scope of the read; if it cannot be taken on, nothing is read.
  const compat::nolinks::ActAs acting(as);
  if (!acting.ok()) return false;
  return compat::nolinks::readFile(path, kMaxPlistSize, text);
}

}  // namespace

bool readPlistDictionary(const std::string& path, std::map<std::string, std::string>& entries,
                         const std::optional<compat::nolinks::Identity>& as) {
  std::string text;
  if (!readText(path, as, text)) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto)) return false;
  pugi::xml_node root = doc.child("plist");
  // Accepts both a dict wrapped in <plist> and a document whose root is the dict itself.
  pugi::xml_node dict = root ? root.first_child() : doc.document_element();
  while (dict && dict.type() != pugi::node_element) dict = dict.next_sibling();
  if (!dict || std::strcmp(dict.name(), "dict") != 0) return false;

  std::map<std::string, std::string> out;
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    pugi::xml_node value = key.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    // A key with no element after it ends the walk; entries gathered before it are still returned.
    if (!value) break;
    const char* kind = value.name();
    if (!std::strcmp(kind, "string") || !std::strcmp(kind, "integer") || !std::strcmp(kind, "real") ||
        !std::strcmp(kind, "date")) {
      // A repeated key keeps its last value; arrays, nested dicts and data are skipped.
      out[key.child_value()] = value.child_value();
    } else if (!std::strcmp(kind, "true") || !std::strcmp(kind, "false")) {
      out[key.child_value()] = kind;
    }
  }
  // entries is replaced only on success, so a failed read leaves it as it was.
  entries = std::move(out);
  return true;
}

}  // namespace zuvu::files
