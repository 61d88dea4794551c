// Makes the action an action XML names.
#pragma once

#include <memory>
#include <string>

namespace orvix::PackageDownloadManager {

class ActionBase;

class ActionFactory {
 public:
  virtual ~ActionFactory() = default;
  // A new initialised action for the XML's "//action/name" ("extract" only); null otherwise.
  virtual std::unique_ptr<ActionBase> createAction(const std::string& xml);
};

}  // namespace orvix::PackageDownloadManager
