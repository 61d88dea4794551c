/*
 * Wraps a pugixml tree behind opaque node pointers. Loading replaces the tree, and every XPath
 * query goes through one helper that turns compile errors into empty results. Readers copy values
 * out as strings, lists and maps. Handles are pugixml's internal node structs, rebuilt into
 * xml_node wrappers on each use by toNode, so a handle lasts only as long as its tree. Detached
 * nodes live in a second scratch document that is made when first needed, so building a fragment
 * never touches the main tree; appendCopy is how such a fragment enters it.
 */
#include "foundation/xml/xml_document.h"

#include <cstring>
#include <sstream>

#include <pugixml.hpp>

#include "foundation/files/file_utils.h"

namespace {

// A null handle becomes an empty xml_node. On an empty xml_node pugixml's accessors return empty
// results, which is why the static readers work on null.
pugi::xml_node toNode(XmlNode handle) { return pugi::xml_node(handle); }

// Runs an XPath expression; an expression that does not compile selects nothing.
pugi::xpath_node_set evaluate(const pugi::xml_document& document, const std::string& xpath, XmlNode context) {
  // The try covers builds where pugixml throws on a bad expression, and the `!query` test covers
  // builds where it does not; both end as an empty set.
  try {
    pugi::xpath_query query(xpath.c_str());
    if (!query) return {};
    // A null context evaluates against the document node, so both absolute and relative paths
    // start at the top of the tree.
    pugi::xml_node where = context ? toNode(context) : pugi::xml_node(document);
    return query.evaluate_node_set(where);
  } catch (const std::exception&) {
    return {};
  }
}

// An element gives only its first text child, not its whole string value: for <a>x<b>y</b></a> the
// value is "x".
std::string valueOf(const pugi::xpath_node& result) {
  if (result.attribute()) return result.attribute().value();
  return result.node().child_value();
}

}  // namespace

XmlDocument::XmlDocument() : document_(std::make_unique<pugi::xml_document>()) {}

XmlDocument::~XmlDocument() = default;

bool XmlDocument::loadFile(const std::string& path) {
  pugi::xml_parse_result result = document_->load_file(path.c_str());
  // reset empties the tree so that a failed load leaves no partial content behind for later
  // queries.
  if (!result) document_->reset();
  return static_cast<bool>(result);
}

bool XmlDocument::loadString(const std::string& text) {
  const char* data = text.c_str();
  // The encoding is forced to UTF-8 whatever the text's declaration says, since the string already
  // holds the characters.
  pugi::xml_parse_result result =
      document_->load_buffer(data, std::strlen(data), pugi::parse_default, pugi::encoding_utf8);
  if (!result) document_->reset();
  return static_cast<bool>(result);
}

bool XmlDocument::saveToFile(const std::string& path, bool trusted) {
  if (path.empty()) return false;
  std::ostringstream out;
  // The stream state is checked before the write, so a failed serialisation leaves the file at
  // path untouched.
  document_->save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  // The one whole-file writer, with its link check unless the caller vouches for the path.
  return out.good() && CreateFileWithContentAtPath(path, out.str(), nullptr, trusted);
}

bool XmlDocument::toString(std::string& text) const {
  std::ostringstream out;
  document_->save(out, "", pugi::format_raw, pugi::encoding_utf8);
  text = out.str();
  return true;
}

bool XmlDocument::getRootNode(XmlNode& node) const {
  // first_child is the first top-level node of any kind, not necessarily an element.
  node = document_->first_child().internal_object();
  return node != nullptr;
}

XmlNode XmlDocument::selectNode(const std::string& xpath, XmlNode context) const {
  pugi::xpath_node_set results = evaluate(*document_, xpath, context);
  if (results.empty()) return nullptr;
  const pugi::xpath_node& first = results.first();
  // Only the first result is looked at. If it is an attribute, the call gives null, even when
  // later results are elements.
  if (first.attribute()) return nullptr;
  return first.node().internal_object();
}

bool XmlDocument::nodeExists(const std::string& xpath, XmlNode context) const {
  return selectNode(xpath, context) != nullptr;
}

XmlNodeList XmlDocument::selectNodes(const std::string& xpath, int* count, XmlNode context) const {
  XmlNodeList list;
  if (!count) return list;
  pugi::xpath_node_set results = evaluate(*document_, xpath, context);
  list.reserve(results.size());
  for (const pugi::xpath_node& result : results)
    list.push_back(result.attribute() ? nullptr : result.node().internal_object());
  *count = static_cast<int>(list.size());
  return list;
}

XmlNode XmlDocument::getNodeAt(const XmlNodeList& list, int index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<size_t>(index)];
}

bool XmlDocument::getValue(const std::string& xpath, std::string& value, XmlNode context) const {
  pugi::xpath_node_set results = evaluate(*document_, xpath, context);
  if (results.empty()) return false;
  value = valueOf(results.first());
  return true;
}

bool XmlDocument::getValues(const std::string& xpath, std::vector<std::string>& values, int* count,
                            XmlNode context) const {
  if (!count) return false;
  pugi::xpath_node_set results = evaluate(*document_, xpath, context);
  // values is appended to and never cleared, so repeated calls accumulate; count reports only the
  // results of this call.
  for (const pugi::xpath_node& result : results) values.push_back(valueOf(result));
  *count = static_cast<int>(results.size());
  return true;
}

XmlStringMap XmlDocument::getAttributes(XmlNode node) {
  XmlStringMap map;
  for (pugi::xml_attribute a : toNode(node).attributes()) map.emplace(a.name(), a.value());
  return map;
}

XmlStringMap XmlDocument::getChildren(XmlNode node) {
  XmlStringMap map;
  for (pugi::xml_node child : toNode(node).children()) map.emplace(child.name(), child.text().get());
  return map;
}

XmlStringMap XmlDocument::getNameValue(XmlNode node) {
  XmlStringMap map;
  if (node) map.emplace(toNode(node).name(), toNode(node).child_value());
  return map;
}

bool XmlDocument::nodeToString(XmlNode node, std::string& text) {
  if (!node) return false;
  std::ostringstream out;
  toNode(node).print(out, "", pugi::format_raw, pugi::encoding_utf8);
  text = out.str();
  return true;
}

bool XmlDocument::firstChildToString(XmlNode node, std::string& text) {
  if (!node) return false;
  pugi::xml_node first = toNode(node).first_child();
  if (!first) return false;
  return nodeToString(first.internal_object(), text);
}

bool XmlDocument::createDetachedNode(const std::string& name, const std::string& value, XmlNode& node) {
  node = nullptr;
  // The scratch tree is created once and kept, so earlier detached nodes stay valid. Each call
  // adds another top-level element to it.
  if (!scratch_) scratch_ = std::make_unique<pugi::xml_document>();
  pugi::xml_node element = scratch_->append_child(name.c_str());
  if (!element) return false;
  element.text().set(value.c_str());
  node = element.internal_object();
  return true;
}

bool XmlDocument::addChildAndGetNode(const std::string& name, const std::string& value, XmlNode parent,
                                     XmlNode& node) {
  node = nullptr;
  if (!parent) return false;
  pugi::xml_node element = toNode(parent).append_child(name.c_str());
  if (element) {
    element.append_child(pugi::node_pcdata).set_value(value.c_str());
    node = element.internal_object();
  }
  return true;
}

bool XmlDocument::addChild(const std::string& name, const std::string& value, XmlNode parent) {
  XmlNode ignored = nullptr;
  return addChildAndGetNode(name, value, parent, ignored);
}

bool XmlDocument::appendCopy(XmlNode& node, XmlNode parent) {
  if (!node || !parent) return false;
  // append_copy copies the whole subtree and leaves the source where it was. node is redirected so
  // that later edits reach the copy in the target tree.
  pugi::xml_node copy = toNode(parent).append_copy(toNode(node));
  node = copy.internal_object();
  return static_cast<bool>(copy);
}

bool XmlDocument::addAttribute(XmlNode node, const std::string& name, const std::string& value) {
  if (!node) return false;
  // append_attribute does not look for an existing name, so adding the same name twice gives two
  // attributes.
  toNode(node).append_attribute(name.c_str()).set_value(value.c_str());
  return true;
}
