/*
 * Carries out one workflow state of a PdmInstance per execute call. Download states drive the
 * instance's FileDownloader one step at a time. Parsing states build the asset and the segment
 * validator. The remaining states check an existing file, run overlapped extraction, check the
 * signature or run the asset's actions. A state that succeeds calls done, which stores the names
 * and paths later states read, closes the downloader where one was used, reports full progress and
 * advances the instance. A state that has not finished just returns and is executed again on the
 * next call, while a failure goes to the instance's error handling instead of done.
 */
#include "download/pdm/workflow/pdm_workflow_manager.h"

#include "download/engine/settings/file_download_settings.h"
#include "download/pdm/assets/asset_base.h"
#include "download/pdm/assets/copy_assets.h"
#include "download/pdm/extract/file_extract_manager.h"
#include "download/pdm/pdm_instance.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/files/file_utils.h"
#include "foundation/validation/validator_base.h"
#include "foundation/xml/xml_parser.h"

namespace orvix::PackageDownloadManager {

namespace {

constexpr const char* kManifestFile = "manifest.xml";
constexpr const char* kValidationFile = "validation.xml";

std::string joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  FileUtils::appendPathComponent(path, name);
  return path;
}

std::string afterLastSlash(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The asset file's name without its extension, for the trace lines.
std::string assetStem(const AssetBase& asset) {
  std::string name;
  FileUtils::getLastPathComponent(asset.getLocalPath(), name);
  return FileUtils::replaceExtension(name, "");
}

}  // namespace

// state_ and instance_ are stored before dispatch because the handlers and done read them instead
// of taking parameters.
void PDMWorkflowManager::execute(int32_t stateId, PdmInstance* instance) {
  state_ = stateId;
  instance_ = instance;
  switch (stateId) {
    case DOWNLOAD_ASSET_MANIFEST:
    case DOWNLOAD_ASSET_VALIDATION:
    case DOWNLOAD_ASSET:
      download(stateId);
      return;
    case PARSE_ASSET_MANIFEST:
      parseManifest();
      return;
    case PARSE_ASSET_VALIDATION:
      parseValidation();
      return;
    case CHECK_ASSET_DOWNLOADED:
      checkAssetDownloaded();
      return;
    case START_OVERLAPPED_EXTRACTION:
      startExtraction();
      return;
    case WAIT_FOR_EXTRACTION:
      waitForExtraction();
      return;
    case VALIDATE_ASSET_SIGNATURE:
      validateSignature();
      return;
    case EXECUTE_ASSET:
      executeAsset();
      return;
    case END:
      done();
      return;
    default:
      pdmWarn(kTagPdm, "Unknown state %d received by PDM workflow Manager", stateId);
      return;
  }
}

void PDMWorkflowManager::configureDownload(int32_t stateId) {
  PdmInstance& in = *instance_;
  FileDownloader& downloader = in.fileDownloader;
  // A copy of the instance's preferences, so the per-state overrides below never change
  // in.preferences itself.
  zure::DownloadPreferences preferences = in.preferences;
  // The manifest and validation files are fetched in a single stream under fixed names, with no
  // segment validator.
  if (stateId == DOWNLOAD_ASSET_MANIFEST) {
    preferences.singleStreamDownload = true;
    downloader.setDownload(in.manifestUrl, in.workingFolder, kManifestFile, "");
    downloader.setValidator(nullptr);
  } else if (stateId == DOWNLOAD_ASSET_VALIDATION) {
    preferences.singleStreamDownload = true;
    preferences.tailFirst = false;
    if (in.params.addUserAgentHeader) preferences.headers["User-Agent"] = buildUserAgent();
    downloader.setDownload(in.validationUrl, in.workingFolder, kValidationFile, "");
    downloader.setValidator(nullptr);
  } else {
    // A package whose validator describes exactly one segment is switched to a single stream,
    // unless single-stream was already set.
    if (in.params.operationType == PDM_OPERATION_PACKAGE && !preferences.singleStreamDownload && in.validator &&
        in.validator->getSegmentCount() == 1)
      preferences.singleStreamDownload = true;
    downloader.setDownload(in.fileUrl, in.workingFolder, in.fileName, in.headCallUrl);
    downloader.setValidator(in.validator.get());
    if (in.validator) preferences.segmentSize = in.validator->getSegmentSize();
    // Only single-stream downloads get an expected size: the caller's size for a single file,
    // otherwise the manifest's asset size when an asset exists.
    if (preferences.singleStreamDownload) {
      if (in.params.operationType == PDM_OPERATION_SINGLE_FILE)
        downloader.setExpectedSize(in.params.expectedFileSize);
      else if (in.asset)
        downloader.setExpectedSize(static_cast<uint64_t>(in.asset->size()));
    }
  }
  downloader.setPreferences(preferences);
}

void PDMWorkflowManager::download(int32_t stateId) {
  PdmInstance& in = *instance_;
  FileDownloader& downloader = in.fileDownloader;
  // With validation data inline in the manifest there is nothing to fetch, and the state completes
  // at once. done checks the same condition and skips closing the downloader.
  if (stateId == DOWNLOAD_ASSET_VALIDATION && in.asset && in.asset->hasValidationString()) {
    done();
    return;
  }
  // Configuration happens only while the downloader has not started, so repeated calls continue
  // the same transfer instead of reconfiguring it.
  if (!downloader.started()) configureDownload(stateId);
  const int32_t result = downloader.step();
  if (result == FD_STEP_FAILED) {
    in.handleDownloadError();
    return;
  }
  if (result == FD_STEP_COMPLETE) {
    done();
    return;
  }
  // Progress is reported only while bytes are flowing. With tailFirst on the asset download, the
  // extraction manager's byte count is copied into the status as well.
  if (downloader.state() == FD_DOWNLOADING) {
    in.reportProgress(stateId, static_cast<int32_t>(downloader.progressPercent()), false);
    if (stateId == DOWNLOAD_ASSET && in.preferences.tailFirst)
      in.status.extractedBytes = in.extractManager->extractedBytes();
  }
}

void PDMWorkflowManager::parseManifest() {
  PdmInstance& in = *instance_;
  PdmErrorInfo failure(PDM_ERROR_MANIFEST, false, "");
  XMLParser parser(PdmLogger::getInstance().get());
  // Package-data and overlapped-extract operations parse the manifest from an XML string, and the
  // others parse the file that DOWNLOAD_ASSET_MANIFEST saved.
  const bool fromData = in.params.operationType == PDM_OPERATION_PACKAGE_DATA ||
                        in.params.operationType == PDM_OPERATION_OVERLAPPED_EXTRACT;
  if (fromData ? !parser.initWithXMLString(in.manifestXml) : !parser.initWithXMLPath(in.manifestPath)) {
    if (fromData)
      pdmError(kTagPdm, "Could not init xml parser with download manifest XML at %s", in.manifestXml.c_str());
    else
      pdmError(kTagPdm, "Could not init xml parser with download manifest file at %s", in.manifestPath.c_str());
    in.setError(failure, false);
    return;
  }
  if (!parser.stringValueForXQuery("//manifest/version", in.manifestVersion)) {
    pdmError(kTagPdm, "Could not find manifest version");
    in.setError(failure, false);
    return;
  }
  int count = 0;
  XMLNodeList* list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  // A missing asset list and an empty one both end here as a manifest error.
  if (count <= 0) {
    pdmError(kTagPdm, "Could not find the asset info in manifest file");
    in.setError(failure, false);
    return;
  }
  // Each created asset replaces in.asset, so after the loop the instance holds the last one. Any
  // single unsupported asset fails the whole manifest.
  for (int i = 0; i < count; ++i) {
    std::string xml;
    std::unique_ptr<AssetBase> asset;
    if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), xml))
      asset = in.assetFactory.createAsset(xml, in.params.relativePathPrefix);
    if (!asset) {
      pdmError(kTagPdm, "This asset type is not supported");
      in.setError(failure, false);
      return;
    }
    in.asset = std::move(asset);
    in.status.assetSize = static_cast<uint64_t>(in.asset->size());
  }
  done();
}

void PDMWorkflowManager::parseValidation() {
  PdmInstance& in = *instance_;
  PdmErrorInfo failure(PDM_ERROR_MANIFEST, false, "");
  in.validator.reset();
  // Inline validation data from the manifest takes precedence over the file fetched in
  // DOWNLOAD_ASSET_VALIDATION.
  in.validator = in.asset->hasValidationString() ? in.validatorFactory.createFromString(in.asset->getValidationString())
                                                 : in.validatorFactory.createFromPath(in.validationPath);
  if (!in.validator) {
    pdmWarn(kTagPdm, "Validation data for asset sequence number %u could not be initialized",
            static_cast<unsigned>(in.asset->getSequenceNumber()));
    in.setError(failure, false);
    return;
  }
  // The validator's total size must equal the manifest's asset size, and a mismatch is reported as
  // a manifest error.
  if (static_cast<int64_t>(in.validator->getAssetSize()) != in.asset->size()) {
    pdmError(kTagPdm, "The size of asset does not match with the size in the validator");
    in.setError(failure, false);
    return;
  }
  if (in.fileUrl.rfind("http", 0) != 0 && !in.baseUrl.empty()) {
    // A relative asset path is resolved against the base URL with exactly one "/".
    std::string relative = in.fileUrl;
    relative.erase(0, relative.find_first_not_of('/'));
    std::string base = in.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    in.fileUrl = base + "/" + relative;
  }
  // done runs before the trace because its PARSE_ASSET_VALIDATION branch sets the file name and
  // the asset's paths, which assetStem reads.
  done();
  pdmTrace("Download Start %s", assetStem(*in.asset).c_str());
}

void PDMWorkflowManager::checkAssetDownloaded() {
  PdmInstance& in = *instance_;
  in.filePath = joined(in.workingFolder, in.fileName);
  // A file that passes the validator is kept. The first done ends this state, and since state_ is
  // still CHECK_ASSET_DOWNLOADED, it only advances, so the second done moves past DOWNLOAD_ASSET.
  if (in.validator && in.validator->isAssetValid(in.filePath)) {
    pdmInfo("Asset is already downloaded and validated at '%s'", in.filePath.c_str());
    done();
    in.reportProgress(DOWNLOAD_ASSET, 100, true);
    if (in.params.operationType == PDM_OPERATION_OVERLAPPED_EXTRACT) {
      // No extraction will run for a file already in place: unpack it with the asset's actions.
      in.advanceTo(EXECUTE_ASSET);
      return;
    }
    done();
    return;
  }
  // Any existing file that is missing a validator or fails validation is deleted, so the download
  // starts from nothing.
  FileUtils::deleteFile(in.filePath);
  done();
}

void PDMWorkflowManager::startExtraction() {
  PdmInstance& in = *instance_;
  FileExtractManager& extract = *in.extractManager;
  extract.setInput(in.fileUrl, in.workingFolder, in.fileName);
  ExtractionParameters parameters;
  parameters.assetSize = in.status.assetSize;
  // Segments are counted in the unit the engine downloads in.
  parameters.segmentSize = in.validator ? in.validator->getSegmentSize()
                                        : zure::clampSegmentSize(in.preferences.segmentSize);
  parameters.extractionMode = in.params.extractionMode;
  parameters.extractionFolder = in.params.extractionFolder;
  extract.setParameters(parameters);
  extract.start();
  // Extraction is not awaited here: WAIT_FOR_EXTRACTION polls the manager's status later.
  done();
}

void PDMWorkflowManager::waitForExtraction() {
  PdmInstance& in = *instance_;
  const int32_t status = in.extractManager->status();
  // A failed extraction also moves on to EXECUTE_ASSET, because this state sets no error.
  if (status == EXTRACT_COMPLETED || status == EXTRACT_FAILED) {
    done();
    return;
  }
  // While extraction runs, the state stays put and only the extracted byte count is refreshed.
  in.status.extractedBytes = in.extractManager->extractedBytes();
}

void PDMWorkflowManager::validateSignature() {
  PdmInstance& in = *instance_;
  // A failed check sets a signature error and does not advance.
  if (in.validateAssetSignature(true)) {
    done();
    return;
  }
  in.setError(PdmErrorInfo(PDM_ERROR_SIGNATURE, false, ""), false);
}

void PDMWorkflowManager::executeAsset() {
  PdmInstance& in = *instance_;
  if (!in.asset) {
    pdmError(kTagPdm, "asset parameter is null.");
    // Nothing could ever give this state an asset: fail instead of waiting for ever.
    in.setError(PdmErrorInfo(PDM_ERROR_EXECUTION, false, ""), false);
    return;
  }
  const std::string stem = assetStem(*in.asset);
  pdmTrace("Download END %s", stem.c_str());
  pdmTrace("Extraction Start %s", stem.c_str());
  const int32_t result = in.asset->executeActions();
  // Result 2 is an execution error. Result 1 returns without advancing, so the state runs again on
  // the next call. Any other value completes it.
  if (result == 2) {
    in.setError(PdmErrorInfo(PDM_ERROR_EXECUTION, false, ""), false);
    return;
  }
  if (result == 1) return;
  // done is called before the end trace, so the trace follows the advance.
  done();
  pdmTrace("Extraction End %s", stem.c_str());
}

void PDMWorkflowManager::done() {
  PdmInstance& in = *instance_;
  // Switches on state_, the state last passed to execute, and not on the instance's position. A
  // handler that calls done twice therefore runs this finishing work twice and advances twice.
  switch (state_) {
    case DOWNLOAD_ASSET_MANIFEST:
      // Sets the manifest path that PARSE_ASSET_MANIFEST reads for file-based operations.
      in.manifestPath = joined(in.workingFolder, kManifestFile);
      in.fileDownloader.close();
      in.reportProgress(DOWNLOAD_ASSET_MANIFEST, 100, true);
      pdmTrace("DOWNLOAD_ASSET_MANIFEST done");
      break;
    case PARSE_ASSET_MANIFEST:
      // parseManifest reaches done only with an asset set, so these reads have an asset.
      in.validationUrl = in.asset->getValidationUrl();
      in.fileUrl = in.asset->getAssetUrl();
      pdmTrace("Pasring manifest state done");
      break;
    case DOWNLOAD_ASSET_VALIDATION:
      if (in.asset && in.asset->hasValidationString()) {
        pdmTrace("Skip DOWNLOAD_ASSET_VALIDATION as Validation String Data is available.");
      } else {
        in.validationPath = joined(in.workingFolder, kValidationFile);
        in.fileDownloader.close();
        in.reportProgress(DOWNLOAD_ASSET_VALIDATION, 100, true);
        pdmTrace("DOWNLOAD_ASSET_VALIDATION state done");
      }
      break;
    case PARSE_ASSET_VALIDATION:
      in.fileName = in.params.targetFileName.empty() ? afterLastSlash(in.fileUrl) : in.params.targetFileName;
      in.filePath = joined(in.workingFolder, in.fileName);
      in.asset->setPaths(in.filePath, in.params.operationLocation);
      pdmTrace("validation parsing done done");
      break;
    case START_OVERLAPPED_EXTRACTION:
      pdmTrace("asset overlapped extraction started");
      break;
    case DOWNLOAD_ASSET:
      in.fileDownloader.close();
      in.reportProgress(DOWNLOAD_ASSET, 100, true);
      pdmTrace("Asset download state done");
      break;
    case WAIT_FOR_EXTRACTION:
      pdmTrace("asset overlapped extraction completed");
      break;
    case VALIDATE_ASSET_SIGNATURE:
      pdmTrace("asset signature validation done");
      break;
    case EXECUTE_ASSET:
      in.reportProgress(EXECUTE_ASSET, 100, true);
      pdmTrace("asset execution state done");
      break;
    // States with nothing to finish, such as CHECK_ASSET_DOWNLOADED, only advance.
    default:
      break;
  }
  in.advance();
}

}  // namespace orvix::PackageDownloadManager
