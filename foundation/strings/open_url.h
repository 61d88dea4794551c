// Opening a web address with the system's default handler.
#pragma once

#include <string>

namespace ZUVUUtils {

// Opens url with the default handler (xdg-open from the tools folder, started with argv).
// With addTrackingParameters, "mv"="product" and "mv2"="oluc" are appended first. True when
// the handler started and exited with 0; false for an empty url or one that is not an
// absolute URL with a scheme.
bool openURLInDefaultBrowser(const std::string& url, bool addTrackingParameters);

}  // namespace ZUVUUtils
