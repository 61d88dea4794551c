/*
 * Tests for XMLParser, which is initialised once from a string or a file and then queried with
 * path expressions, node lists, and attribute or child maps, built on, and saved. Its errors go to
 * the log, and LogCapture records each line with its level and module so the tests can compare the
 * messages character for character. ScratchDir supplies the files. A failed initialisation leaves
 * the parser empty, and every later query fails and logs that the XML is not initialised.
 */
#include "foundation/xml/xml_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/log/log_levels.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first asset has a kind attribute and two <name> children; the second has a comment before
// its <name>. These cases drive the first-wins maps and the comment skipping below.
constexpr const char* kAssets =
    "<assets><asset id=\"a1\" kind=\"zip\"><name>one</name><size>10</size><name>dup</name></asset>"
    "<asset id=\"a2\"><!-- note --><name>two</name></asset></assets>";

// A second initialisation fails whichever source it uses, and the first document stays: the root
// still writes as <a/>.
TEST(XMLParser, SecondInitialisationIsRefused) {
  LogCapture log;
  ScratchDir dir;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<a/>"));
  EXPECT_FALSE(parser.initWithXMLString("<b/>"));
  // The string and the path messages differ in one word, so each expectation names its own source.
  EXPECT_TRUE(log.contains("Error Description : XML is already initialized, tring to initilize again.",
                           zuvu::LOG_LEVEL_WARN));
  EXPECT_FALSE(parser.initWithXMLPath(dir.write("b.xml", "<b/>")));
  EXPECT_TRUE(log.contains("Error Description : XML is already initialized, trying to initilize again.",
                           zuvu::LOG_LEVEL_WARN));
  XMLNode root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  std::string out;
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(root, out));
  // getNodeXMLStringOfNode writes the node itself, while getNodeXMLString writes its first child
  // that is not a comment.
  EXPECT_EQ(out, "<a/>");
  // Every line is logged under the module "XMLParser".
  EXPECT_EQ(log.lines().front().module, "XMLParser");
}

// The malformed text fails to load. Each later call then fails and logs both "XML Not initialized"
// at debug level and its own error line.
TEST(XMLParser, MalformedTextLeavesParserEmpty) {
  LogCapture log;
  XMLParser parser;
  EXPECT_FALSE(parser.initWithXMLString("<a><b></a>"));
  EXPECT_TRUE(log.contains("Error in initWithXMLString, error description - ", zuvu::LOG_LEVEL_DEBUG));
  std::string value;
  EXPECT_FALSE(parser.stringValueForXQuery("//a", value));
  EXPECT_TRUE(log.contains("XML Not initialized", zuvu::LOG_LEVEL_DEBUG));
  EXPECT_TRUE(log.contains("Error in stringValueForXQuery for query - //a"));
  XMLNode root = nullptr;
  EXPECT_FALSE(parser.getRootNode(root));
  EXPECT_TRUE(log.contains("Error in getRootNode"));
  EXPECT_FALSE(parser.getXMLString(value));
  EXPECT_TRUE(log.contains("Error in getXMLString"));
}

// A missing file logs its path and the system's error text; a file that cannot be parsed logs a
// different line.
TEST(XMLParser, UnreadableOrMalformedFile) {
  LogCapture log;
  ScratchDir dir;
  XMLParser missing;
  EXPECT_FALSE(missing.initWithXMLPath(dir.sub("none.xml")));
  EXPECT_TRUE(log.contains("ERROR invalid xml file path. Could not read data from path " + dir.sub("none.xml"),
                           zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("Error Description No such file", zuvu::LOG_LEVEL_WARN));
  XMLParser broken;
  EXPECT_FALSE(broken.initWithXMLPath(dir.write("bad.xml", "<a>")));
  EXPECT_TRUE(log.contains("Error in initWithXMLPath " + dir.sub("bad.xml"), zuvu::LOG_LEVEL_WARN));
}

TEST(XMLParser, QueriesValuesListsAndMaps) {
  LogCapture log;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kAssets));
  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("//asset[@id='a2']/name", value));
  EXPECT_EQ(value, "two");
  // An attribute path returns the attribute's value as the string.
  ASSERT_TRUE(parser.stringValueForXQuery("//asset/@kind", value));
  EXPECT_EQ(value, "zip");
  EXPECT_FALSE(parser.stringValueForXQuery("//nothing", value));
  // A query that matches nothing returns false and logs the query.
  EXPECT_TRUE(log.contains("Node count < 0 in stringValueForXQuery for query - //nothing"));

  int count = -1;
  XMLNodeList* list = parser.getNodeListForXQuery("//asset", &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 2);
  XMLNode first = parser.getNodeAtIndexFromNodeList(list, 0);
  // getMapFromNode gives the node's attributes. getMapFromNodeForAsset gives its child elements by
  // name, keeping the first <name> ("one", not "dup").
  EXPECT_EQ(parser.getMapFromNode(first), (std::map<std::string, std::string>{{"id", "a1"}, {"kind", "zip"}}));
  EXPECT_EQ(parser.getMapFromNodeForAsset(first),
            (std::map<std::string, std::string>{{"name", "one"}, {"size", "10"}}));
  // With two nodes, index 2 is out of range and is logged; -1 and a null list also give null.
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, 2), nullptr);
  EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, invalid index - 2 "));
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, -1), nullptr);
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);

  // The first child of the second asset is a comment: its next child is taken.
  std::string xml;
  ASSERT_TRUE(parser.getNodeXMLString(parser.getNodeAtIndexFromNodeList(list, 1), xml));
  EXPECT_EQ(xml, "<name>two</name>");
  EXPECT_TRUE(parser.getMapFromNode(nullptr).empty());
  EXPECT_TRUE(log.contains("getMapFromNode ... node is null"));
}

// No match returns a null list with count 0 and logs nothing. A malformed expression also returns
// null but logs the query with an error part.
TEST(XMLParser, NoMatchAndBadQueries) {
  LogCapture log;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kAssets));
  int count = 9;
  EXPECT_EQ(parser.getNodeListForXQuery("//nothing", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(parser.getNodeListForXQuery("//asset[", &count), nullptr);
  EXPECT_TRUE(log.contains("Node Not found in getNodeListForXQuery for query - //asset[ - err( "));
  std::string value = "untouched";
  // A malformed query fails and leaves the output string as it was.
  EXPECT_FALSE(parser.stringValueForXQuery("]]", value));
  EXPECT_EQ(value, "untouched");
}

// getNodeXMLString fails for a null node, for an element with no children, and for one whose only
// child is a comment. A text child is written with its escapes kept.
TEST(XMLParser, NodeXmlStringEdges) {
  LogCapture log;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<r><empty/><c><!-- only --></c><t>a &amp; b</t></r>"));
  std::string out;
  EXPECT_FALSE(parser.getNodeXMLString(nullptr, out));
  EXPECT_TRUE(log.contains("Error in getNodeXMLString, node is null"));
  int count = 0;
  XMLNode empty = parser.getNodeAtIndexFromNodeList(parser.getNodeListForXQuery("//empty", &count), 0);
  EXPECT_FALSE(parser.getNodeXMLString(empty, out));
  EXPECT_TRUE(log.contains("Error in getNodeXMLString, current node is null"));
  XMLNode onlyComment = parser.getNodeAtIndexFromNodeList(parser.getNodeListForXQuery("//c", &count), 0);
  EXPECT_FALSE(parser.getNodeXMLString(onlyComment, out));
  XMLNode text = parser.getNodeAtIndexFromNodeList(parser.getNodeListForXQuery("//t", &count), 0);
  ASSERT_TRUE(parser.getNodeXMLString(text, out));
  EXPECT_EQ(out, "a &amp; b");
}

TEST(XMLParser, BuildsAndMovesNodes) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<root><a/><b/></root>"));
  XMLNode root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  XMLNode item = nullptr;
  ASSERT_TRUE(parser.addNewChildToNodeAndGetNode("item", "x<y", root, item));
  ASSERT_TRUE(parser.addAttributeToNode(item, "n", "1"));
  XMLNode loose = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("loose", "v", loose));
  XMLNode neverAttached = nullptr;
  // The orphan is never attached, so it does not appear in the written root.
  ASSERT_TRUE(parser.createNodeWithNameAndValue("orphan", "", neverAttached));
  int count = 0;
  XMLNode a = parser.getNodeAtIndexFromNodeList(parser.getNodeListForXQuery("/root/a", &count), 0);
  XMLNode b = parser.getNodeAtIndexFromNodeList(parser.getNodeListForXQuery("/root/b", &count), 0);
  ASSERT_TRUE(parser.addChildToNode(loose, a));
  // Moving a node that has a parent takes it away from there.
  ASSERT_TRUE(parser.addChildToNode(loose, b));
  // This would make root a child of loose, which already sits below root, so it is refused.
  EXPECT_FALSE(parser.addChildToNode(root, loose));
  EXPECT_FALSE(parser.addChildToNode(nullptr, root));
  EXPECT_FALSE(parser.addNewChildToNode("x", "y", nullptr));
  EXPECT_FALSE(parser.addAttributeToNode(nullptr, "n", "1"));
  std::string out;
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(root, out));
  // item was appended to root after a and b, so it comes last. loose moved from a to b, so a is
  // empty again.
  EXPECT_EQ(out, "<root><a/><b><loose>v</loose></b><item n=\"1\">x&lt;y</item></root>");
}

// A Latin-1 file is read into UTF-8 values. saveToFile writes a UTF-8 declaration, while
// getXMLString keeps the original declaration.
TEST(XMLParser, IsoLatinDocumentIsSavedAsUtf8AndKeepsItsDeclaration) {
  ScratchDir dir;
  const std::string source =
      dir.write("latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><n>caf\xE9</n></r>");
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(source));
  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("//n", value));
  EXPECT_EQ(value, "caf\xC3\xA9");
  const std::string saved = dir.sub("saved.xml");
  ASSERT_TRUE(parser.saveToFile(saved, false));
  const std::string bytes = readAll(saved);
  // This writer indents with two spaces per level, unlike XmlDocument's tabs.
  EXPECT_EQ(bytes, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <n>caf\xC3\xA9</n>\n</r>\n");
  std::string text;
  ASSERT_TRUE(parser.getXMLString(text));
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u);
  EXPECT_NE(text.find("caf\xC3\xA9"), std::string::npos);
  // The saved file reads back to the same value.
  XMLParser again;
  ASSERT_TRUE(again.initWithXMLPath(saved));
  ASSERT_TRUE(again.stringValueForXQuery("//n", value));
  EXPECT_EQ(value, "caf\xC3\xA9");
}

// Saving fails before initialisation and for an empty path. A file link is replaced by a regular
// file, and its target keeps its content.
TEST(XMLParser, SaveChecksLinksUnlessTold) {
  ScratchDir dir;
  XMLParser parser;
  EXPECT_FALSE(parser.saveToFile(dir.sub("none.xml"), false));
  ASSERT_TRUE(parser.initWithXMLString("<a/>"));
  EXPECT_FALSE(parser.saveToFile("", false));
  const std::string target = dir.write("target.txt", "keep");
  std::filesystem::create_symlink(target, dir.sub("link.xml"));
  ASSERT_TRUE(parser.saveToFile(dir.sub("link.xml"), false));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.sub("link.xml")));
  EXPECT_EQ(readAll(target), "keep");
  std::filesystem::create_directory(dir.sub("real"));
  std::filesystem::create_directory_symlink(dir.sub("real"), dir.sub("linked"));
  EXPECT_FALSE(parser.saveToFile(dir.sub("linked/x.xml"), false));
  // With true, the linked-folder check is skipped and the file lands in the real folder.
  EXPECT_TRUE(parser.saveToFile(dir.sub("linked/y.xml"), true));
  EXPECT_TRUE(std::filesystem::exists(dir.sub("real/y.xml")));
}

}  // namespace
