// JSON text in and out the way the SDK reads and writes it everywhere: the JSON library's reader
// and stream writer at their default settings (comments allowed, trailing text tolerated; members
// sorted, tab indentation).
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace orvix::zyn {

// Replaces `root` with the parsed text; false when the text is not JSON, nested deeper than the
// reader's limit included (`root` then undefined). Never throws.
bool ParseJsonText(const std::string& text, Json::Value& root);

// `value` as text, without a final line break.
std::string WriteJsonText(const Json::Value& value);

}  // namespace orvix::zyn
