// Which Origin a request of a view carries: the configured one when the request has none or a
// local file's (this engine writes a local page's origin as "null"); otherwise its own.
#pragma once

#include <string>

namespace ui::gtkwin {

inline bool replacesOrigin(const char* current) {
  if (!current) return true;
  const std::string origin = current;
  return origin.find("file:") != std::string::npos || origin == "null";
}

}  // namespace ui::gtkwin
