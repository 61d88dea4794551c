// The application's current workflow parameters: the texts the web workflows and the identity
// service's requests are shown in.
#pragma once

#include <memory>
#include <string>

namespace orvix::zyn {

struct ZynWorkflowParams {
  std::string locale;
  std::string appDisplayName;
  std::string appVersion;
};

// The current parameters; null while the application has not set any.
std::shared_ptr<const ZynWorkflowParams> GetWorkflowParams();
// Replaces the current parameters (null: none).
void SetWorkflowParams(std::shared_ptr<const ZynWorkflowParams> params);
// The current parameters' locale when set and not empty, else "en_US".
std::string GetWorkflowLocale();

}  // namespace orvix::zyn
