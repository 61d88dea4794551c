// A package asset read from its manifest element: type, URLs, size, validation data and its
// ordered actions; compressed assets add the unpacking that the extract action runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvix::PackageDownloadManager {

class ActionBase;

class AssetBase {
 public:
  AssetBase();
  virtual ~AssetBase();
  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

  virtual int32_t getSequenceNumber() const { return sequenceNumber_; }
  virtual std::string getAssetUrl() const { return assetUrl_; }
  virtual std::string getValidationUrl() const { return validationUrl_; }
  virtual std::string getValidationString() const { return validationString_; }
  virtual bool hasValidationString() const { return hasValidationString_; }
  // Reads the asset XML (URLs, size, sequence number, actions); false (logged) when a
  // required element is missing or invalid, or an action is refused.
  virtual bool init(const std::string& xml);
  virtual std::string getLocalPath() const { return localPath_; }
  // The downloaded file and the folder its actions work into.
  virtual void setPaths(const std::string& localPath, const std::string& destination);
  // Runs the actions by ascending sequence number, continuing after a running one: an
  // ActionResult; lastActionType receives the type number of the last action run.
  virtual int32_t executeActions(int32_t* lastActionType = nullptr);

  int64_t size() const { return size_; }
  const std::string& destination() const { return destination_; }
  void setRelativePathPrefix(const std::string& prefix) { relativePathPrefix_ = prefix; }
  size_t actionCount() const { return actions_.size(); }

  // The download CDN host and the staging CDN host whose plain-http asset URLs are moved to
  // https (plain substring matches).
  static void setCdnHosts(const std::string& cdnHost, const std::string& stagingHost);
  // The URL as the asset keeps an absolute asset path.
  static std::string rewriteCdnUrl(std::string url);

 private:
  int32_t sequenceNumber_ = 0;
  std::map<int32_t, std::unique_ptr<ActionBase>> actions_;
  std::map<int32_t, std::unique_ptr<ActionBase>>::iterator nextAction_;
  bool executing_ = false;
  bool hasValidationString_ = false;
  std::string relativePathPrefix_;
  std::string assetUrl_;
  std::string validationUrl_;
  std::string validationString_;
  int64_t size_ = 0;
  std::string localPath_;
  std::string destination_;
};

class CompressedAssetBase : public AssetBase {
 public:
  // Unpacks the downloaded file into the destination: an ActionResult.
  virtual int32_t extract() = 0;
};

// A file used as it is.
class BinaryAsset : public AssetBase {};

}  // namespace orvix::PackageDownloadManager
