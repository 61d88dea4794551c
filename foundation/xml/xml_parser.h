// XMLParser: one XML document of the platform's DOM (libxml2), loaded once from a file or a
// string, queried with path expressions, extended with new elements and attributes, and
// serialised. Everything it hands out stays valid, and owned by it, while the parser lives.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace zuvu {
class Logger;
}

// A node of the parser's document, or one it created; owned by the parser.
using XMLNode = _xmlNode*;
// The matches of a query, in document order; owned by the parser.
using XMLNodeList = std::vector<XMLNode>;

class XMLParser {
 public:
  // Logs go to logger when given, else through the installed sink (module "XMLParser").
  explicit XMLParser(zuvu::Logger* logger = nullptr);
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Loads the document from the file's bytes; false when already loaded, unreadable or not XML.
  bool initWithXMLPath(const std::string& path);
  // Loads the document from text; false when already loaded or not XML.
  bool initWithXMLString(const std::string& text);
  // Writes the document pretty-printed in UTF-8, atomically. Unless skipLinkCheck, a link at
  // path is replaced and a linked parent folder refuses the write.
  bool saveToFile(const std::string& path, bool skipLinkCheck);
  // The whole document pretty-printed as UTF-8 text, its declaration as the document has it.
  bool getXMLString(std::string& text);
  // True (and a DEBUG line) when no document is loaded.
  bool isNotInitialized();

  // The string value of the query's first match; false when there is none.
  bool stringValueForXQuery(const std::string& query, std::string& value);
  // Every node the query matches, or null when none; count (when given) receives their number.
  XMLNodeList* getNodeListForXQuery(const std::string& query, int* count = nullptr);
  // The node at index of list; null for a null list or an index outside it.
  XMLNode getNodeAtIndexFromNodeList(const XMLNodeList* list, int index);
  // The XML text of node's first child that is not a comment; false when it has none.
  bool getNodeXMLString(XMLNode node, std::string& text);
  // The XML text of node itself.
  bool getNodeXMLStringOfNode(XMLNode node, std::string& text);
  // Attribute name -> value of node.
  std::map<std::string, std::string> getMapFromNode(XMLNode node);
  // Child element name -> its whole text (the first of a repeated name counts).
  std::map<std::string, std::string> getMapFromNodeForAsset(XMLNode node);
  // The document's root element; false without a document.
  bool getRootNode(XMLNode& node);

  // A new unattached element holding value, owned by the parser.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value, XMLNode& node);
  // Creates an element and appends it as parent's last child.
  bool addNewChildToNode(const std::string& name, const std::string& value, XMLNode parent);
  // As addNewChildToNode, also handing back the new element.
  bool addNewChildToNodeAndGetNode(const std::string& name, const std::string& value, XMLNode parent,
                                   XMLNode& node);
  // Moves node (detaching it from any parent) to the end of parent's children.
  bool addChildToNode(XMLNode node, XMLNode parent);
  // Adds attribute name=value to node.
  bool addAttributeToNode(XMLNode node, const std::string& name, const std::string& value);

 private:
  bool adoptDocument(_xmlDoc* document);
  bool serialize(std::string& text, const char* declaredEncoding);

  zuvu::Logger* logger_;
  _xmlDoc* document_ = nullptr;
  std::vector<std::unique_ptr<XMLNodeList>> lists_;
  std::vector<XMLNode> created_;
};
