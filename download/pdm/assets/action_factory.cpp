/*
 * Turns an action XML into an initialised action, choosing the class by the action's name.
 */
#include "download/pdm/assets/action_factory.h"

#include "download/pdm/assets/action_base.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/xml/xml_parser.h"

namespace orvix::PackageDownloadManager {

std::unique_ptr<ActionBase> ActionFactory::createAction(const std::string& xml) {
  XMLParser parser(PdmLogger::getInstance().get());
  if (!parser.initWithXMLString(xml)) return nullptr;
  std::string name;
  std::string type;
  if (!parser.stringValueForXQuery("//action/name", name)) return nullptr;
  parser.stringValueForXQuery("//action/type", type);
  // Only "extract" is known; every other name is logged and refused.
  if (name != "extract") {
    pdmError("", "The action name %s does not correspond to any action type", name.c_str());
    return nullptr;
  }
  auto action = std::make_unique<ExtractAction>();
  // init parses the same XML again for the sequence number and data; if it fails, the new action
  // is dropped.
  if (!action->init(xml)) {
    pdmWarn("", "The action initialization failed");
    return nullptr;
  }
  return action;
}

}  // namespace orvix::PackageDownloadManager
