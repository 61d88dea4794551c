/*
 * Reads an asset's XML into its URLs, validation data, size, sequence number and ordered actions,
 * and runs those actions one by one. Actions live in a map keyed by sequence number. nextAction_
 * marks where executeActions resumes while executing_ is set. A process-wide pair of CDN hosts,
 * set through setCdnHosts, decides which absolute asset URLs move from http to https.
 */
#include "download/pdm/assets/asset_base.h"

#include <mutex>

#include "download/pdm/assets/action_base.h"
#include "download/pdm/assets/action_factory.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"

namespace orvix::PackageDownloadManager {

namespace {

// Shared by all assets; lock guards both hosts against a read during setCdnHosts.
struct CdnHosts {
  std::mutex lock;
  std::string cdn = "pkgdl.orvix.com";
  std::string staging = "pkgdl-stage.orvix.com";
};

CdnHosts& cdnHosts() {
  static CdnHosts hosts;
  return hosts;
}

}  // namespace

// end() means no action is pending until executeActions starts.
AssetBase::AssetBase() : nextAction_(actions_.end()) {}

AssetBase::~AssetBase() = default;

void AssetBase::setCdnHosts(const std::string& cdnHost, const std::string& stagingHost) {
  std::lock_guard<std::mutex> guard(cdnHosts().lock);
  cdnHosts().cdn = cdnHost;
  cdnHosts().staging = stagingHost;
}

std::string AssetBase::rewriteCdnUrl(std::string url) {
  std::string cdn;
  std::string staging;
  {
    std::lock_guard<std::mutex> guard(cdnHosts().lock);
    cdn = cdnHosts().cdn;
    staging = cdnHosts().staging;
  }
  // Any occurrence of "https" in the URL counts as already secure and leaves the URL unchanged.
  const bool secure = url.find("https") != std::string::npos;
  if (!cdn.empty() && url.find(cdn) != std::string::npos && !secure) {
    StringUtils::replaceAll(url, "http", "https");
    const std::string label = cdn.substr(0, cdn.find('.'));
    StringUtils::replaceAll(url, label, label + "s");
    return url;
  }
  // A staging URL only changes its scheme; its host stays as it is.
  if (!staging.empty() && url.find(staging) != std::string::npos && !secure)
    StringUtils::replaceAll(url, "http", "https");
  return url;
}

bool AssetBase::init(const std::string& xml) {
  XMLParser parser(PdmLogger::getInstance().get());
  if (!parser.initWithXMLString(xml)) {
    pdmWarn(kTagAsset, "Could not initialize the asset xml.");
    return false;
  }
  std::string text;
  if (parser.stringValueForXQuery("//asset/validation_data_string", text)) {
    validationString_ = text;
    hasValidationString_ = true;
  }

  // The first match wins: the relative URL, then type2, type1 and plain validation data. Only a
  // validation string lets all four be absent.
  if (parser.stringValueForXQuery("//asset/validation_data_rel_url", text)) {
    validationUrl_ = relativePathPrefix_ + text;
  } else if (parser.stringValueForXQuery("/asset/validation_urls/type2", text)) {
    pdmInfo("Using Type2 validation URL");
    validationUrl_ = text;
  } else if (parser.stringValueForXQuery("/asset/validation_urls/type1", text)) {
    pdmInfo("Using Type1 validation URL");
    validationUrl_ = text;
  } else if (parser.stringValueForXQuery("//asset/validation_data", text)) {
    validationUrl_ = text;
  } else if (!hasValidationString_) {
    pdmWarn(kTagAsset, "Neither relative, absolute Validation data url nor validation String not found for asset.");
    return false;
  }

  if (parser.stringValueForXQuery("//asset/asset_rel_path", text)) {
    // Relative paths take the prefix set before init and bypass the https rewrite.
    assetUrl_ = relativePathPrefix_ + text;
  } else if (parser.stringValueForXQuery("//asset/asset_path", text)) {
    assetUrl_ = rewriteCdnUrl(text);
  } else {
    pdmWarn(kTagAsset, "Neither relative nor absolute Asset path not found for asset.");
    return false;
  }

  if (!parser.stringValueForXQuery("//asset/sequence_no", text)) {
    pdmWarn(kTagAsset, "Sequence number is not found or is invalid");
    return false;
  }
  sequenceNumber_ = StringUtils::parseInt(text);
  if (sequenceNumber_ == 0) {
    pdmWarn(kTagAsset, "Sequence number (%s) is invalid", text.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery("//asset/asset_size", text)) {
    pdmWarn(kTagAsset, "Asset size not specified for asset");
    return false;
  }
  size_ = StringUtils::stringToInt64(text);
  // A size below 0 describes no file and would turn huge wherever it is taken as unsigned.
  if (size_ <= 0) {
    pdmWarn(kTagAsset, "Specified asset size (%s) is invalid", text.c_str());
    return false;
  }

  int count = 0;
  XMLNodeList* list = parser.getNodeListForXQuery("//asset/actions/action", &count);
  ActionFactory factory;
  // One unusable action fails the whole asset and leaves no actions behind.
  for (int i = 0; i < count; ++i) {
    std::string actionXml;
    std::unique_ptr<ActionBase> action;
    if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), actionXml))
      action = factory.createAction(actionXml);
    if (!action) {
      pdmWarn(kTagAsset, "Actions specified for asset are invalid");
      actions_.clear();
      nextAction_ = actions_.end();
      return false;
    }
    const int32_t sequence = action->getSequenceNumber();
    // Actions that share a sequence number keep only the last one read.
    actions_[sequence] = std::move(action);
  }
  nextAction_ = actions_.end();
  return true;
}

void AssetBase::setPaths(const std::string& localPath, const std::string& destination) {
  localPath_ = localPath;
  destination_ = destination;
}

int32_t AssetBase::executeActions(int32_t* lastActionType) {
  // A new run starts at the lowest sequence number; a run left RUNNING continues where it stopped.
  if (!executing_) {
    nextAction_ = actions_.begin();
    executing_ = true;
  }
  for (; nextAction_ != actions_.end(); ++nextAction_) {
    ActionBase& action = *nextAction_->second;
    const int32_t result = action.execute(this);
    if (lastActionType) *lastActionType = action.type();
    // The iterator is not advanced, so the next call runs this same action again.
    if (result == ACTION_RUNNING) return ACTION_RUNNING;
    if (result == ACTION_FAILED) {
      // Clearing executing_ makes the next call start over from the first action.
      executing_ = false;
      return ACTION_FAILED;
    }
  }
  // With no actions the result is ACTION_DONE, and lastActionType is left untouched.
  executing_ = false;
  return ACTION_DONE;
}

}  // namespace orvix::PackageDownloadManager
