// Both XML helpers on a hostile document: loaded, walked, queried with the kinds of path the
// system uses and written back out.
#include <string>
#include <vector>

#include "foundation/xml/xml_document.h"
#include "foundation/xml/xml_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

// Cap on the nodes visited in one query's result, so a document matching thousands of nodes keeps
// a run short; nodes past it are counted but not touched.
constexpr int kMaxNodes = 256;
// From wildcards over every element, attribute and text node down to the concrete asset and
// validation paths, so both the generic and the specific lookups run on each input.
constexpr const char* kQueries[] = {"/*", "//*", "//@*", "//text()", "//asset/asset_size",
                                    "//validationInfo/segments/segment", "/asset/validation_urls/type2"};

// The load result is not checked, so the queries and the writing back also run on a document that
// did not load.
void walkDocument(const std::string& input) {
  XmlDocument document;
  document.loadString(input);
  // Root stays null unless getRootNode succeeds, and only then is it walked.
  XmlNode root = nullptr;
  if (document.getRootNode(root)) {
    XmlDocument::getChildren(root);
    XmlDocument::getAttributes(root);
    XmlDocument::getNameValue(root);
    std::string text;
    XmlDocument::nodeToString(root, text);
    XmlDocument::firstChildToString(root, text);
  }
  for (const char* query : kQueries) {
    int count = 0;
    XmlNodeList nodes = document.selectNodes(query, &count);
    // Bounded by both the helper's count and kMaxNodes; a null node at an index inside count is
    // skipped, not walked.
    for (int i = 0; i < count && i < kMaxNodes; ++i) {
      XmlNode node = XmlDocument::getNodeAt(nodes, i);
      if (!node) continue;
      XmlDocument::getAttributes(node);
      XmlDocument::getChildren(node);
    }
    std::string value;
    document.getValue(query, value);
    std::vector<std::string> values;
    // count is reused here as getValues' out parameter.
    document.getValues(query, values, &count);
  }
  std::string text;
  document.toString(text);
  document.saveToFile(fuzz::scratch() + "/document.xml", true);
}

// Returns at once if the text does not initialise the parser; otherwise each query is read as a
// string and as a node list, then a child is added and the whole is written out.
void walkParser(const std::string& input) {
  XMLParser parser;
  if (!parser.initWithXMLString(input)) return;
  for (const char* query : kQueries) {
    std::string value;
    parser.stringValueForXQuery(query, value);
    int count = 0;
    XMLNodeList* nodes = parser.getNodeListForXQuery(query, &count);
    // nodes may be null even when count was set, so it is checked before every index.
    for (int i = 0; nodes && i < count && i < kMaxNodes; ++i) {
      XMLNode node = parser.getNodeAtIndexFromNodeList(nodes, i);
      parser.getMapFromNode(node);
      parser.getMapFromNodeForAsset(node);
      std::string text;
      parser.getNodeXMLString(node, text);
      parser.getNodeXMLStringOfNode(node, text);
    }
  }
  XMLNode root = nullptr;
  // The added value holds & and <, so writing the document back has to escape both.
  if (parser.getRootNode(root)) parser.addNewChildToNode("added", "value & <text>", root);
  std::string text;
  parser.getXMLString(text);
  parser.saveToFile(fuzz::scratch() + "/parser.xml", true);
}

}  // namespace

// Both helpers get the same text, so a document one accepts and the other refuses still reaches
// both.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  const std::string input = fuzz::text(data, size);
  walkDocument(input);
  walkParser(input);
  return 0;
}
