// The installer's general XML document: a pugixml tree queried with XPath 1.0 and read out
// into strings, lists and maps, or built node by node and serialised.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

// Names one node of a document's tree or of its scratch tree; null means no node. Valid
// until its tree is reloaded or its XmlDocument is destroyed.
using XmlNode = pugi::xml_node_struct*;
// Nodes in XPath result order.
using XmlNodeList = std::vector<XmlNode>;
using XmlStringMap = std::map<std::string, std::string>;

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Always true.
  bool isValid() const { return true; }
  // Replaces the tree by the file's content; false (and an empty tree) when it does not parse.
  bool loadFile(const std::string& path);
  // Replaces the tree by text (UTF-8, up to its first NUL); false (and an empty tree) when it
  // does not parse.
  bool loadString(const std::string& text);
  // Writes the tree tab-indented in UTF-8 with a version-only declaration. Unless trusted, a
  // link at path is replaced and a linked parent folder refuses the write.
  bool saveToFile(const std::string& path, bool trusted);
  // The whole tree on one line after its declaration; always true.
  bool toString(std::string& text) const;
  // The first top-level node; true when there is one.
  bool getRootNode(XmlNode& node) const;

  // The first node the expression selects on context (the whole tree when null); null when
  // nothing matches, the first result is an attribute or the expression does not compile.
  XmlNode selectNode(const std::string& xpath, XmlNode context = nullptr) const;
  // True when selectNode gives a node.
  bool nodeExists(const std::string& xpath, XmlNode context = nullptr) const;
  // Every selected node (attributes as null entries); count receives the length. Nothing is
  // evaluated when count is null.
  XmlNodeList selectNodes(const std::string& xpath, int* count, XmlNode context = nullptr) const;
  // The node at index; null for an index outside the list.
  static XmlNode getNodeAt(const XmlNodeList& list, int index);
  // The value of the first result (an element's first text, an attribute's value); false
  // and value untouched when nothing is selected.
  bool getValue(const std::string& xpath, std::string& value, XmlNode context = nullptr) const;
  // Appends the value of every result; count receives their number. False only for a null count.
  bool getValues(const std::string& xpath, std::vector<std::string>& values, int* count,
                 XmlNode context = nullptr) const;

  // Attribute name -> value (first of a repeated name kept); empty for null.
  static XmlStringMap getAttributes(XmlNode node);
  // Child name -> child text (text children under the empty name, first kept); empty for null.
  static XmlStringMap getChildren(XmlNode node);
  // {node name: node value}; empty for null.
  static XmlStringMap getNameValue(XmlNode node);
  // The node and its subtree on one line without declaration; false for null.
  static bool nodeToString(XmlNode node, std::string& text);
  // nodeToString of the node's first child; false for null or a node without children.
  static bool firstChildToString(XmlNode node, std::string& text);

  // Makes a top-level element holding value in the scratch tree (outside the document).
  bool createDetachedNode(const std::string& name, const std::string& value, XmlNode& node);
  // Appends element name holding value to parent; node receives it (null when parent cannot
  // hold children). False only for a null parent.
  bool addChildAndGetNode(const std::string& name, const std::string& value, XmlNode parent, XmlNode& node);
  // addChildAndGetNode without the new node.
  bool addChild(const std::string& name, const std::string& value, XmlNode parent);
  // Appends a deep copy of node under parent; node then names the copy (null when it could
  // not be placed). False when either is null or no copy was made.
  bool appendCopy(XmlNode& node, XmlNode parent);
  // Appends attribute name=value to node; false for null.
  static bool addAttribute(XmlNode node, const std::string& name, const std::string& value);

 private:
  std::unique_ptr<pugi::xml_document> document_;
  std::unique_ptr<pugi::xml_document> scratch_;
};
