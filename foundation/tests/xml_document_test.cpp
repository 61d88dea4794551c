/*
 * Tests for XmlDocument: loading from a string or file, path queries that return values, nodes or
 * lists, name-to-text and attribute maps, building and copying nodes, and writing text or files.
 * Each test loads its own document with loadString or loadFile and checks what the calls return
 * and what they leave in their output arguments. ScratchDir gives temporary paths for the load and
 * save tests. A document can be loaded again after a failure, and a failed load leaves it empty.
 */
#include "foundation/xml/xml_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/tests/support/scratch_dir.h"

namespace {

// Reads the file in binary mode so the tab and newline bytes in the saved output compare exactly
// as written.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(XmlDocument, GetValueOfEmptyElementMissingNodeAndAttribute) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<r a=\"x\"><e/><t>text</t></r>"));
  std::string value = "untouched";
  EXPECT_TRUE(doc.getValue("/r/e", value));
  EXPECT_EQ(value, "");
  value = "untouched";
  EXPECT_FALSE(doc.getValue("/r/missing", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_TRUE(doc.getValue("/r/@a", value));
  EXPECT_EQ(value, "x");
  // An attribute match is not returned as a node, so selectNode gives null and nodeExists false,
  // although getValue found the same path.
  EXPECT_EQ(doc.selectNode("/r/@a"), nullptr);
  EXPECT_FALSE(doc.nodeExists("/r/@a"));
  EXPECT_TRUE(doc.nodeExists("//t"));
}

// A malformed expression behaves like a match of nothing: outputs stay as they were and any count
// is set to 0.
TEST(XmlDocument, InvalidExpressionFindsNothing) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<r><a>1</a></r>"));
  std::string value = "untouched";
  int count = -1;
  EXPECT_FALSE(doc.getValue("//a[", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(doc.selectNode("///"), nullptr);
  EXPECT_TRUE(doc.selectNodes("//a[@", &count).empty());
  EXPECT_EQ(count, 0);
  std::vector<std::string> values;
  // getValues still reports true here; only the count of 0 tells that nothing matched.
  EXPECT_TRUE(doc.getValues("(", values, &count));
  EXPECT_EQ(count, 0);
}

// getChildren maps each element child's name to its text. The first <k> wins, so "k" maps to "1",
// and the empty <m/> maps to "".
TEST(XmlDocument, ChildrenMapKeepsFirstOfRepeatedName) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<r><k>1</k><k>2</k><m/></r>"));
  XmlNode root = nullptr;
  ASSERT_TRUE(doc.getRootNode(root));
  XmlStringMap children = XmlDocument::getChildren(root);
  EXPECT_EQ(children, (XmlStringMap{{"k", "1"}, {"m", ""}}));
  EXPECT_TRUE(XmlDocument::getChildren(nullptr).empty());
  // getNameValue gives a single pair, the node's name with its text.
  EXPECT_EQ(XmlDocument::getNameValue(doc.selectNode("//k")), (XmlStringMap{{"k", "1"}}));
}

TEST(XmlDocument, NodeListsCountsAndIndexes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<r><i n=\"1\" n2=\"b\">a</i><i n=\"2\">b</i></r>"));
  int count = 0;
  // Without a count pointer selectNodes gives an empty list, even though two nodes match.
  XmlNodeList none = doc.selectNodes("//i", nullptr);
  EXPECT_TRUE(none.empty());
  XmlNodeList list = doc.selectNodes("//i", &count);
  ASSERT_EQ(count, 2);
  // Valid indexes run from 0 to count-1, so both -1 and 2 fall outside this two-node list.
  EXPECT_EQ(XmlDocument::getNodeAt(list, -1), nullptr);
  EXPECT_EQ(XmlDocument::getNodeAt(list, 2), nullptr);
  EXPECT_EQ(XmlDocument::getAttributes(XmlDocument::getNodeAt(list, 0)),
            (XmlStringMap{{"n", "1"}, {"n2", "b"}}));
  // An attribute result takes a place in the list, as a null node.
  XmlNodeList attributes = doc.selectNodes("//i/@n", &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(attributes[0], nullptr);

  std::vector<std::string> values{"kept"};
  ASSERT_TRUE(doc.getValues("//i", values, &count));
  EXPECT_EQ(count, 2);
  // getValues appends and does not clear: "kept" stays first, then the text of each match in
  // document order.
  EXPECT_EQ(values, (std::vector<std::string>{"kept", "a", "b"}));
  // A null count pointer makes getValues fail even though the expression matches.
  EXPECT_FALSE(doc.getValues("//i", values, nullptr));

  // A relative expression is evaluated on its context.
  std::string value;
  EXPECT_TRUE(doc.getValue("@n", value, XmlDocument::getNodeAt(list, 1)));
  EXPECT_EQ(value, "2");
}

// toString keeps only the version in the declaration, drops the comment, and writes CDATA as it
// was. getValue gives the unescaped text.
TEST(XmlDocument, ToStringDropsCommentsAndDeclarationEncoding) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- c --><r><![CDATA[x<y]]></r>"));
  std::string text;
  ASSERT_TRUE(doc.toString(text));
  EXPECT_EQ(text, "<?xml version=\"1.0\"?><r><![CDATA[x<y]]></r>");
  std::string value;
  EXPECT_TRUE(doc.getValue("/r", value));
  EXPECT_EQ(value, "x<y");
}

TEST(XmlDocument, BuildsDocumentsAndEscapes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<a></a>"));
  XmlNode root = nullptr;
  ASSERT_TRUE(doc.getRootNode(root));
  ASSERT_TRUE(doc.addChild("b", "1", root));
  XmlNode c = nullptr;
  ASSERT_TRUE(doc.addChildAndGetNode("c", "", root, c));
  ASSERT_TRUE(XmlDocument::addAttribute(c, "q", "\"&<"));
  XmlNode text = nullptr;
  ASSERT_TRUE(doc.addChildAndGetNode("d", "x & y", root, text));
  std::string out;
  ASSERT_TRUE(doc.toString(out));
  // Attribute values escape the quote, the ampersand and the less-than sign, while text escapes
  // the ampersand. A child added with an empty value is written as an open and close tag pair.
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><a><b>1</b><c q=\"&quot;&amp;&lt;\"></c><d>x &amp; y</d></a>");
  // firstChildToString writes only the first child of the node. For <d> that is its text node,
  // which is still escaped.
  ASSERT_TRUE(XmlDocument::firstChildToString(text, out));
  EXPECT_EQ(out, "x &amp; y");
  EXPECT_FALSE(XmlDocument::firstChildToString(doc.selectNode("//missing"), out));

  // A text node cannot hold children: nothing is appended, yet the call reports true.
  XmlNode textNode = doc.selectNode("//d/text()");
  ASSERT_NE(textNode, nullptr);
  XmlNode made = root;
  EXPECT_TRUE(doc.addChildAndGetNode("e", "v", textNode, made));
  // The output node is overwritten with null even though the call reports true, so a caller must
  // check the node itself.
  EXPECT_EQ(made, nullptr);
}

// The document was never loaded; each call with a null node fails, and nodeToString leaves its
// output as it was.
TEST(XmlDocument, NullHandlesAreRefused) {
  XmlDocument doc;
  std::string out = "untouched";
  XmlNode node = nullptr;
  EXPECT_TRUE(XmlDocument::getAttributes(nullptr).empty());
  EXPECT_TRUE(XmlDocument::getNameValue(nullptr).empty());
  EXPECT_FALSE(XmlDocument::nodeToString(nullptr, out));
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(doc.addChild("a", "b", nullptr));
  EXPECT_FALSE(doc.addChildAndGetNode("a", "b", nullptr, node));
  EXPECT_FALSE(doc.appendCopy(node, nullptr));
  EXPECT_FALSE(XmlDocument::addAttribute(nullptr, "a", "b"));
}

// createDetachedNode makes a node outside the tree, so queries do not see it until a copy is
// appended.
TEST(XmlDocument, DetachedNodesAreCopiedIntoTheDocument) {
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<root/>"));
  XmlNode detached = nullptr;
  ASSERT_TRUE(doc.createDetachedNode("item", "v", detached));
  ASSERT_TRUE(doc.addAttribute(detached, "id", "7"));
  EXPECT_FALSE(doc.nodeExists("//item"));
  XmlNode root = nullptr;
  ASSERT_TRUE(doc.getRootNode(root));
  XmlNode copy = detached;
  // appendCopy replaces its in/out argument with the inserted copy; the detached original stays
  // outside the tree.
  ASSERT_TRUE(doc.appendCopy(copy, root));
  EXPECT_NE(copy, detached);
  EXPECT_EQ(doc.selectNode("//item[@id='7']"), copy);
  std::string out;
  ASSERT_TRUE(XmlDocument::nodeToString(root, out));
  EXPECT_EQ(out, "<root><item id=\"7\">v</item></root>");
  // A text node cannot receive the copy.
  XmlNode again = detached;
  EXPECT_FALSE(doc.appendCopy(again, doc.selectNode("//item/text()")));
  // On failure the in/out argument is set to null.
  EXPECT_EQ(again, nullptr);
}

// The second, broken load discards the first document: no root, and queries give no matches.
TEST(XmlDocument, FailedLoadLeavesAnEmptyDocument) {
  ScratchDir dir;
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<r><a>1</a></r>"));
  EXPECT_FALSE(doc.loadString("<r><a>"));
  XmlNode root = nullptr;
  EXPECT_FALSE(doc.getRootNode(root));
  int count = 5;
  EXPECT_TRUE(doc.selectNodes("//a", &count).empty());
  EXPECT_EQ(count, 0);
  // An empty string and a missing file both fail. A later good file load works on the same object,
  // unlike XMLParser, which refuses a second initialisation.
  EXPECT_FALSE(doc.loadString(""));
  EXPECT_FALSE(doc.loadFile(dir.sub("missing.xml")));
  ASSERT_TRUE(doc.loadFile(dir.write("ok.xml", "<r><a>2</a></r>")));
  std::string value;
  EXPECT_TRUE(doc.getValue("//a", value));
  EXPECT_EQ(value, "2");
}

TEST(XmlDocument, SaveToFileIndentsAndChecksLinks) {
  ScratchDir dir;
  XmlDocument doc;
  ASSERT_TRUE(doc.loadString("<a><b>1</b></a>"));
  const std::string path = dir.sub("out.xml");
  ASSERT_TRUE(doc.saveToFile(path, false));
  // Each level is indented with one tab, and every line, including the declaration, ends with a
  // newline.
  EXPECT_EQ(readAll(path), "<?xml version=\"1.0\"?>\n<a>\n\t<b>1</b>\n</a>\n");
  // An empty path fails whatever the second argument is.
  EXPECT_FALSE(doc.saveToFile("", true));

  // A link at the path is replaced by a file; the link's target stays as it was.
  const std::string target = dir.write("target.txt", "keep");
  const std::string link = dir.sub("link.xml");
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(doc.saveToFile(link, false));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readAll(target), "keep");

  // Below a linked folder nothing is written.
  std::filesystem::create_directory(dir.sub("real"));
  std::filesystem::create_directory_symlink(dir.sub("real"), dir.sub("linked"));
  // Only the false setting is tried here; the parser test shows that true lets the write go
  // through the linked folder.
  EXPECT_FALSE(doc.saveToFile(dir.sub("linked/x.xml"), false));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("real/x.xml")));
}

}  // namespace
