/*
 * Reads XML property-list files into a tree of PlistValue and converts those values to text,
 * integers and truth values. LoadPropertyListDictionary reads the file through a size-limited
 * reader and parses it with libxml2. It requires a plist root whose first element is a dict, then
 * hands that dict to ReadDictionary, which recurses with ReadValue through nested arrays and
 * dictionaries under a depth cap. Any malformed element fails the whole load.
 */
#include "zyn/platform/os/PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"

namespace orvix::zyn {
namespace {

using XmlDoc = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Concatenates the text of all descendants and frees it with xmlFree; a null result gives an empty
// string.
std::string NodeText(const xmlNode* node) {
  std::unique_ptr<xmlChar, void (*)(void*)> text(xmlNodeGetContent(node), xmlFree);
  return text ? reinterpret_cast<const char*>(text.get()) : "";
}

// Skips text and comment nodes, such as the whitespace between elements.
const xmlNode* NextElement(const xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // Two spaces, then 42, then a newline give 42; all-whitespace text gives an empty string.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<PlistValue> ReadValue(const xmlNode* node, int depth);

// GCC 12 reports a false "may be used uninitialized" inside std::variant's move of a
// PlistValue into the returned optional when optimising; the value is always constructed.
// Silenced for this function only, so a real report elsewhere still shows.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Children must alternate a key element and a value element. A non-key where a key belongs, or a
// key with no value, fails the whole dictionary. A repeated key keeps its last value.
std::optional<PlistValue> ReadDictionary(const xmlNode* node, int depth) {
  PlistDictionary dictionary;
  for (const xmlNode* key = NextElement(node->children); key != nullptr;) {
    if (!IsElement(key, "key")) return std::nullopt;
    const xmlNode* valueNode = NextElement(key->next);
    if (valueNode == nullptr) return std::nullopt;
    auto value = ReadValue(valueNode, depth + 1);
    if (!value) return std::nullopt;
    dictionary.insert_or_assign(NodeText(key), std::move(*value));
    key = NextElement(valueNode->next);
  }
  return PlistValue{std::move(dictionary)};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<PlistValue> ReadValue(const xmlNode* node, int depth) {
  // A dictionary is read at the depth of its dict element, and its values, like array members, one
  // level deeper.
  if (depth > 64) return std::nullopt;  // a hostile file must not exhaust the stack
  if (IsElement(node, "string")) return PlistValue{NodeText(node)};
  if (IsElement(node, "integer")) {
    const std::string text = Trimmed(NodeText(node));
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole trimmed text must be a base-10 integer within int64 range: 12 passes, while +12,
    // 0x10 or 12abc fail.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return PlistValue{number};
  }
  if (IsElement(node, "real")) {
    const std::string text = Trimmed(NodeText(node));
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // strtod must consume all the text. Empty text is checked separately, because strtod would
    // stop at its terminator and pass.
    if (text.empty() || *end != '\0') return std::nullopt;
    return PlistValue{number};
  }
  if (IsElement(node, "true")) return PlistValue{true};
  if (IsElement(node, "false")) return PlistValue{false};
  // Dates are kept as trimmed text, not parsed.
  if (IsElement(node, "date")) return PlistValue{PlistDate{Trimmed(NodeText(node))}};
  if (IsElement(node, "data")) {
    std::string text;
    for (char c : NodeText(node))
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
    return PlistValue{PlistData{Base64Decode(text)}};
  }
  if (IsElement(node, "array")) {
    PlistArray array;
    for (const xmlNode* child = NextElement(node->children); child != nullptr; child = NextElement(child->next)) {
      auto value = ReadValue(child, depth + 1);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    return PlistValue{std::move(array)};
  }
  if (IsElement(node, "dict")) return ReadDictionary(node, depth);
  // Any other element name fails.
  return std::nullopt;
}

std::string RealText(double number) {
  // Whole values under 1e15 print as integers, so 3.0 gives 3; other values take the shortest
  // round-trip form from to_chars, so 2.5 gives 2.5.
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
    return std::to_string(static_cast<int64_t>(number));
  }
  char text[64];
  const auto result = std::to_chars(text, text + sizeof(text), number);
  return std::string(text, result.ptr);
}

}  // namespace

bool PlistValue::IsNumber() const {
  // Booleans count as numbers here.
  return std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value) ||
         std::holds_alternative<bool>(value);
}

std::optional<std::string> PlistValue::TextForm() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  if (const auto* real = std::get_if<double>(&value)) return RealText(*real);
  // Booleans read as 1 or 0; arrays, dictionaries, data and dates have no text form.
  if (const auto* flag = std::get_if<bool>(&value)) return std::string(*flag ? "1" : "0");
  return std::nullopt;
}

int64_t PlistValue::IntValue() const {
  if (const auto* number = std::get_if<int64_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) {
    // Reals truncate toward zero, so -2.7 gives -2. Non-finite values and magnitudes from 9.2e18
    // up give 0, which keeps the cast within int64 range.
    return std::isfinite(*real) && std::fabs(*real) < 9.2e18 ? static_cast<int64_t>(*real) : 0;
  }
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1 : 0;
  return 0;
}

std::optional<bool> PlistValue::BoolValue() const {
  if (IsNumber()) {
    // Reals are compared directly, so 0.5 reads true, where truncation through IntValue would give
    // 0.
    if (const auto* real = std::get_if<double>(&value)) return *real != 0.0;
    return IntValue() != 0;
  }
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return std::nullopt;
  size_t i = 0;
  while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t' || (*text)[i] == '\n')) ++i;
  if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
  while (i < text->size() && (*text)[i] == '0') ++i;
  if (i == text->size()) return false;
  const char c = (*text)[i];
  // Text skips leading spaces, tabs and newlines, one sign and any zeros. It is then true only
  // when the next character is Y, y, T, t or a digit 1 to 9: -007 gives true, while 000 and no
  // give false.
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

static_assert(kPropertyListLimit <= static_cast<size_t>(INT_MAX), "the parser takes an int length");

bool LoadPropertyListDictionary(const std::string& path, PlistDictionary& out) {
  // The parser's globals are set up once before any thread parses.
  static std::once_flag once;
  std::call_once(once, xmlInitParser);
  // The bytes come through the SDK's reader of small files, never from the parser's own open:
  // a root process reads the user's preferences as that user, and a link, a FIFO or an endless
  // file there is refused at once.
  std::string text;
  if (!FileHandlingUtilsWithLocking::ReadFileContents(path, text, kPropertyListLimit)) return false;
  // No network, no external entities or DTDs, no base to resolve a name against: the file is
  // data, never a fetch.
  XmlDoc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             xmlFreeDoc);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // The root must be plist and its first element child a dict; any elements after that dict are
  // ignored.
  if (root == nullptr || !IsElement(root, "plist")) return false;
  const xmlNode* top = NextElement(root->children);
  if (top == nullptr || !IsElement(top, "dict")) return false;
  auto value = ReadDictionary(top, 0);
  if (!value) return false;
  // out is replaced only on success and is left untouched on any failure.
  out = std::move(std::get<PlistDictionary>(value->value));
  return true;
}

}  // namespace orvix::zyn
