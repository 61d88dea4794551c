/*
 * Parses an action's XML into its sequence number and key/value data. The extract action runs by
 * handing back the asset's extract result in ActionResult terms.
 */
#include "download/pdm/assets/action_base.h"

#include "download/pdm/assets/asset_base.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"

namespace orvix::PackageDownloadManager {

bool ActionBase::init(const std::string& xml) {
  XMLParser parser(PdmLogger::getInstance().get());
  if (!parser.initWithXMLString(xml)) {
    pdmWarn(kTagAction, "Could not initialize the action xml");
    return false;
  }
  std::string sequence;
  if (!parser.stringValueForXQuery("//action/sequence_no", sequence)) {
    pdmWarn(kTagAction, "Sequence number could not be determined for action");
    return false;
  }
  sequenceNumber_ = StringUtils::parseInt(sequence);
  // 0 marks a missing or unusable sequence number, so an action must use a number other than 0.
  if (sequenceNumber_ == 0) {
    pdmWarn(kTagAction, "Invalid sequence number specified for action");
    return false;
  }
  int count = 0;
  XMLNodeList* list = parser.getNodeListForXQuery("//action/action_data/data", &count);
  for (int i = 0; i < count; ++i) {
    XMLNode node = parser.getNodeAtIndexFromNodeList(list, i);
    // The pair may be given as attributes or as child elements.
    std::map<std::string, std::string> fields = parser.getMapFromNodeForAsset(node);
    // emplace keeps what the attributes already gave, so an attribute wins over a child element of
    // the same name.
    for (const auto& [name, value] : parser.getMapFromNode(node)) fields.emplace(name, value);
    auto key = fields.find("key");
    // An entry without a key is skipped, one without a value stores an empty string, and a
    // repeated key keeps the last value.
    if (key == fields.end()) continue;
    auto value = fields.find("value");
    data_[key->second] = value == fields.end() ? std::string() : value->second;
  }
  return true;
}

int32_t ExtractAction::execute(AssetBase* asset) {
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (!compressed) return ACTION_FAILED;
  const int32_t result = compressed->extract();
  // Any result other than FAILED or RUNNING is reported as DONE.
  if (result == ACTION_FAILED) return ACTION_FAILED;
  if (result == ACTION_RUNNING) return ACTION_RUNNING;
  return ACTION_DONE;
}

}  // namespace orvix::PackageDownloadManager
