/*
 * Implements XMLParser over libxml2. One xmlDoc is parsed once from bytes, queried through an
 * XPath context made for each call, and extended with new elements and attributes. The context's
 * errors are captured into a string. Ownership is the core rule. The document frees every node
 * attached to it. lists_ keeps every returned node list alive until the parser is destroyed.
 * created_ records every element the parser makes, so the destructor can free those that never
 * joined a tree. Queries and serialisation need a successful init first; building nodes uses
 * document_ as it stands.
 */
#include "foundation/xml/xml_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include "foundation/files/file_utils.h"
#include "foundation/log/log_sink.h"

namespace {

constexpr const char* kModule = "XMLParser";
// No network access while parsing, and errors are reported to us rather than printed.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// These deleters let unique_ptr release each libxml2 object with its matching free function on
// every return path.
struct ParserCtxtDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XPathContextDeleter {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct BufferDeleter {
  void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
};
struct XmlCharDeleter {
  void operator()(xmlChar* s) const { xmlFree(s); }
};
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;
using XmlText = std::unique_ptr<xmlChar, XmlCharDeleter>;

const char* text(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Trailing newlines and spaces are trimmed because libxml2 messages usually end in a newline,
// which would break a single log line.
std::string errorText(const xmlError* error) {
  if (!error || !error->message) return "unknown error";
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// Parses bytes into a document; on failure describes the error and gives null.
xmlDoc* parse(const std::string& bytes, const char* encoding, std::string& error) {
  std::unique_ptr<xmlParserCtxt, ParserCtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    error = "out of memory";
    return nullptr;
  }
  // A null encoding lets libxml2 decide from a byte order mark or the declaration. A non-null one
  // overrides both.
  xmlDoc* document = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                       encoding, kParseOptions);
  // libxml2 can return a document after errors it recovered from, so wellFormed is also required.
  // A partial document is freed here rather than handed out.
  if (document && ctxt->wellFormed) return document;
  error = errorText(xmlCtxtGetLastError(ctxt.get()));
  if (document) xmlFreeDoc(document);
  return nullptr;
}

// Only the first error is kept; later errors from the same evaluation do not overwrite it.
void captureXPathError(void* userData, xmlErrorPtr error) {
  auto* message = static_cast<std::string*>(userData);
  if (message->empty()) *message = errorText(error);
}

// Evaluates a path expression; null with error set when it does not evaluate.
XPathObject evaluate(xmlDoc* document, const std::string& query, std::string& error) {
  std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(xmlXPathNewContext(document));
  if (!context) {
    error = "out of memory";
    return nullptr;
  }
  // The handler writes into the caller's error string. That string outlives the context, because
  // the context is freed when this function returns.
  context->error = &captureXPathError;
  context->userData = &error;
  XPathObject result(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query.c_str()), context.get()));
  // A failed evaluation that reported nothing still gets a message, so callers always have a
  // reason to log.
  if (!result && error.empty()) error = "invalid expression";
  return result;
}

// The matched nodes that the parser can hand out (namespace nodes are copies owned by the result).
XMLNodeList matchedNodes(const xmlXPathObject* result) {
  XMLNodeList nodes;
  // Computed results (numbers, strings, booleans) and missing sets give an empty list.
  if (!result || result->type != XPATH_NODESET || !result->nodesetval) return nodes;
  for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
    xmlNode* node = result->nodesetval->nodeTab[i];
    // Namespace nodes are skipped because they would dangle once the XPathObject that owns them is
    // freed at the end of the query.
    if (node && node->type != XML_NAMESPACE_DECL) nodes.push_back(node);
  }
  return nodes;
}

std::string dumpNode(xmlNode* node) {
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) return {};
  xmlNodeDump(buffer.get(), node->doc, node, 0, 0);
  return std::string(text(xmlBufferContent(buffer.get())), static_cast<size_t>(xmlBufferLength(buffer.get())));
}

std::string contentOf(xmlNode* node) {
  // xmlNodeGetContent returns a new copy, which XmlText frees. For an element it joins all
  // descendant text; for an attribute it gives the value.
  XmlText content(xmlNodeGetContent(node));
  return content ? text(content.get()) : std::string();
}

}  // namespace

XMLParser::XMLParser(zuvu::Logger* logger) : logger_(logger) {}

// Detached nodes are freed before the document because xmlFreeNode may look at the document's name
// dictionary. Query lists hold only borrowed pointers.
XMLParser::~XMLParser() {
  // Created elements that never joined a tree are ours to free; the rest go with their tree.
  std::vector<XMLNode> detached;
  // A node with a parent is freed with its tree. This includes a created node placed under another
  // detached created node, which goes with that one.
  for (XMLNode node : created_)
    if (!node->parent) detached.push_back(node);
  for (XMLNode node : detached) xmlFreeNode(node);
  lists_.clear();
  if (document_) xmlFreeDoc(document_);
}

bool XMLParser::adoptDocument(_xmlDoc* document) {
  document_ = document;
  return document_ != nullptr;
}

bool XMLParser::initWithXMLPath(const std::string& path) {
  // A second init is refused instead of replacing the tree, because lists and nodes already handed
  // out point into the current one.
  if (document_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string bytes;
  // The file is read whole in binary, so libxml2 sees the raw bytes and detects the encoding
  // itself.
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  bool readOk = static_cast<bool>(file);
  if (file) {
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, n);
    // fread returning 0 covers both end of file and error. ferror tells them apart, so a read
    // error after partial data still fails.
    readOk = std::ferror(file.get()) == 0;
  }
  if (!readOk) {
    // errno is saved before the logging calls can change it.
    int error = errno;
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    if (error != 0) zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Error Description %s", std::strerror(error));
    return false;
  }
  std::string error;
  xmlDoc* document = parse(bytes, nullptr, error);
  if (!document) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Error in initWithXMLPath %s", path.c_str());
    if (!error.empty()) zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN, "Error Description %s", error.c_str());
    return false;
  }
  return adoptDocument(document);
}

bool XMLParser::initWithXMLString(const std::string& xml) {
  if (document_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_WARN,
                  "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  std::string error;
  // The text is already characters: a declared encoding does not apply to it.
  xmlDoc* document = parse(xml, "UTF-8", error);
  if (!document) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in initWithXMLString, error description - %s",
                  error.c_str());
    return false;
  }
  return adoptDocument(document);
}

bool XMLParser::serialize(std::string& out, const char* declaredEncoding) {
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) return false;
  // NO_DECL suppresses libxml2's own declaration. The body is always UTF-8 bytes, indented because
  // of FORMAT.
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
  if (!save) return false;
  // The save context is closed before the result is checked, so it is freed on both paths. A
  // negative count means the save failed.
  long written = xmlSaveDoc(save, document_);
  xmlSaveClose(save);
  if (written < 0) return false;
  // The declaration is written here so that it can name an encoding other than the bytes'.
  out = "<?xml version=\"";
  // A document without a version is declared as 1.0.
  out += document_->version ? text(document_->version) : "1.0";
  out += "\"";
  if (declaredEncoding) out += std::string(" encoding=\"") + declaredEncoding + "\"";
  // Negative values mean there was no declaration, or no standalone attribute in it, so only 1 and
  // 0 write the attribute.
  if (document_->standalone == 1) out += " standalone=\"yes\"";
  if (document_->standalone == 0) out += " standalone=\"no\"";
  out += "?>\n";
  out.append(text(xmlBufferContent(buffer.get())), static_cast<size_t>(xmlBufferLength(buffer.get())));
  return true;
}

bool XMLParser::saveToFile(const std::string& path, bool skipLinkCheck) {
  if (path.empty()) return false;
  if (!skipLinkCheck) {
    // The result separates a linked parent folder, which refuses the write, from a link at path
    // itself. The link is deleted so the write creates a regular file rather than writing through
    // the link.
    int links = FileUtils::checkPathLinks(path, true, false);
    if (links == kParentIsSymlink) return false;
    if (links == kPathIsSymlink && !FileUtils::deleteFile(path)) return false;
  }
  if (!document_) return false;
  const char* declared = document_->encoding ? text(document_->encoding) : nullptr;
  // serialize always produces UTF-8 bytes, so any other declared encoding is declared as UTF-8 on
  // save: ISO-8859-1 becomes UTF-8. A document with no declared encoding gets none.
  if (declared && xmlStrcasecmp(document_->encoding, reinterpret_cast<const xmlChar*>("UTF-8")) != 0)
    declared = "UTF-8";
  std::string content;
  if (!serialize(content, declared)) return false;
  // trusted is passed as true because any wanted link check has already been done above.
  return CreateFileWithContentAtPath(path, content, logger_, true);
}

bool XMLParser::getXMLString(std::string& out) {
  // The text holds UTF-8 bytes under the document's own declared encoding. initWithXMLString reads
  // such text back as UTF-8 whatever it declares.
  if (!document_ || !serialize(out, document_->encoding ? text(document_->encoding) : nullptr)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getXMLString");
    return false;
  }
  return true;
}

bool XMLParser::isNotInitialized() {
  if (document_) return false;
  zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "XML Not initialized");
  return true;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& value) {
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in stringValueForXQuery for query - %s",
                  query.c_str());
    return false;
  }
  std::string error;
  XPathObject result = evaluate(document_, query, error);
  if (result && result->type != XPATH_NODESET) {
    // A computed result (a count, a string function) is its own string value.
    XmlText computed(xmlXPathCastToString(result.get()));
    if (computed) {
      value = text(computed.get());
      return true;
    }
  }
  // A null result from a bad expression also yields an empty list here.
  XMLNodeList nodes = matchedNodes(result.get());
  if (nodes.empty()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Node count < 0 in stringValueForXQuery for query - %s",
                  query.c_str());
    return false;
  }
  // The first match in document order supplies the value. For an element all descendant text is
  // joined: <a>x<b>y</b></a> gives "xy".
  XmlText content(xmlNodeGetContent(nodes.front()));
  if (!content) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG,
                  "Error is accessing property value in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  value = text(content.get());
  return true;
}

XMLNodeList* XMLParser::getNodeListForXQuery(const std::string& query, int* count) {
  // count is zeroed first, so every failure path leaves it at 0.
  if (count) *count = 0;
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeListForXQuery for query - %s",
                  query.c_str());
    return nullptr;
  }
  std::string error;
  XPathObject result = evaluate(document_, query, error);
  if (!result) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG,
                  "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(), error.c_str());
    return nullptr;
  }
  XMLNodeList nodes = matchedNodes(result.get());
  // No match gives null rather than an empty list, with count still 0.
  if (nodes.empty()) return nullptr;
  if (count) *count = static_cast<int>(nodes.size());
  // Each list is boxed on the heap, so its pointer stays valid while lists_ grows, until the
  // parser is destroyed.
  lists_.push_back(std::make_unique<XMLNodeList>(std::move(nodes)));
  return lists_.back().get();
}

XMLNode XMLParser::getNodeAtIndexFromNodeList(const XMLNodeList* list, int index) {
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (!list) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList, node list is null");
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= list->size()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList, invalid index - %d ",
                  index);
    return nullptr;
  }
  return (*list)[static_cast<size_t>(index)];
}

bool XMLParser::getNodeXMLString(XMLNode node, std::string& out) {
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeXMLString");
    return false;
  }
  if (!node) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, node is null");
    return false;
  }
  if (!node->children) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, current node is null");
    return false;
  }
  // Only comments are skipped; text, CDATA and processing instructions count. For <a>hi<b/></a>
  // the result is "hi".
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_COMMENT_NODE) continue;
    out = dumpNode(child);
    return true;
  }
  return false;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNode node, std::string& out) {
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error invalid access in getNodeXMLStringOfNode");
    return false;
  }
  if (!node) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, node is null");
    return false;
  }
  out = dumpNode(node);
  return true;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode node) {
  std::map<std::string, std::string> map;
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getMapFromNode");
    return map;
  }
  if (!node) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "getMapFromNode ... node is null");
    return map;
  }
  // Only elements carry a properties list, so other node kinds give an empty map.
  if (node->type != XML_ELEMENT_NODE) return map;
  for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next)
    map.emplace(text(attribute->name), contentOf(reinterpret_cast<xmlNode*>(attribute)));
  return map;
}

std::map<std::string, std::string> XMLParser::getMapFromNodeForAsset(XMLNode node) {
  std::map<std::string, std::string> map;
  if (isNotInitialized()) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getMapFromNode");
    return map;
  }
  if (!node) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "getMapFromNode ... node is null");
    return map;
  }
  // Text and comments between the child elements have no name and are left out.
  for (xmlNode* child = node->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) map.emplace(text(child->name), contentOf(child));
  return map;
}

bool XMLParser::getRootNode(XMLNode& node) {
  if (!document_) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in getRootNode");
    return false;
  }
  // xmlDocGetRootElement skips top-level comments and processing instructions and gives the first
  // element.
  node = xmlDocGetRootElement(document_);
  return node != nullptr;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value, XMLNode& node) {
  const auto* xmlName = reinterpret_cast<const xmlChar*>(name.c_str());
  XMLNode created = nullptr;
  // The name must be non-empty and a valid XML name, with no surrounding spaces allowed (second
  // argument 0). So "a b" and "1x" are rejected.
  if (!name.empty() && xmlValidateName(xmlName, 0) == 0)
    created = xmlNewDocRawNode(document_, nullptr, xmlName,
                               value.empty() ? nullptr : reinterpret_cast<const xmlChar*>(value.c_str()));
  if (!created) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  // The node is recorded so the destructor frees it if it never gets a parent; once attached, its
  // tree owns it.
  created_.push_back(created);
  node = created;
  return true;
}

bool XMLParser::addNewChildToNode(const std::string& name, const std::string& value, XMLNode parent) {
  XMLNode ignored = nullptr;
  return addNewChildToNodeAndGetNode(name, value, parent, ignored);
}

bool XMLParser::addNewChildToNodeAndGetNode(const std::string& name, const std::string& value, XMLNode parent,
                                            XMLNode& node) {
  if (!parent) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  XMLNode created = nullptr;
  if (!createNodeWithNameAndValue(name, value, created)) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  // If attaching fails, the new element stays detached in created_ and is freed with the parser.
  if (!addChildToNode(created, parent)) return false;
  node = created;
  return true;
}

bool XMLParser::addChildToNode(XMLNode node, XMLNode parent) {
  if (!node || !parent) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  // A node placed below itself would make the tree a cycle.
  for (xmlNode* up = parent; up; up = up->parent)
    if (up == node) {
      zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in addChildToNode, node cannot hold itself!");
      return false;
    }
  // Attributes and documents cannot become children, and only elements or the document node accept
  // children here.
  if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE ||
      (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE))
    return false;
  // Unlinking first turns the call into a move, so a node already in a tree leaves its old place
  // instead of being linked twice. xmlAddChild may merge a text node into an adjacent text sibling
  // and free it.
  xmlUnlinkNode(node);
  return xmlAddChild(parent, node) != nullptr;
}

bool XMLParser::addAttributeToNode(XMLNode node, const std::string& name, const std::string& value) {
  if (!node) {
    zuvu::utilLog(logger_, kModule, zuvu::LOG_LEVEL_DEBUG, "Error in addAttributeToNode, node is null!");
    return false;
  }
  if (node->type != XML_ELEMENT_NODE) return false;
  // xmlSetProp replaces the value when the attribute already exists, so repeated calls do not
  // duplicate it.
  return xmlSetProp(node, reinterpret_cast<const xmlChar*>(name.c_str()),
                    reinterpret_cast<const xmlChar*>(value.c_str())) != nullptr;
}
