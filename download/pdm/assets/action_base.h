// An action of an asset, read from its action XML, and the one known action: unpacking a
// compressed asset.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvix::PackageDownloadManager {

class AssetBase;

// Results of ActionBase::execute and of the asset operations built on it.
enum ActionResult : int32_t {
  ACTION_DONE = 0,     // finished
  ACTION_RUNNING = 1,  // still running; call again
  ACTION_FAILED = 2,   // failed
};

// Action type numbers.
enum ActionType : int32_t {
  ACTION_TYPE_NONE = 0,     // no action ran
  ACTION_TYPE_EXTRACT = 1,  // ExtractAction
};

class ActionBase {
 public:
  explicit ActionBase(int32_t type) : type_(type) {}
  virtual ~ActionBase() = default;
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;

  // Reads the sequence number and the key/value data of the action XML; false (logged) when
  // the XML does not load or the sequence number is missing or 0.
  virtual bool init(const std::string& xml);
  // Runs the action on the asset: an ActionResult.
  virtual int32_t execute(AssetBase* asset) = 0;
  virtual int64_t getResult() const { return result_; }
  virtual int32_t getSequenceNumber() const { return sequenceNumber_; }

  int32_t type() const { return type_; }
  const std::map<std::string, std::string>& data() const { return data_; }

 private:
  int32_t sequenceNumber_ = 0;
  std::map<std::string, std::string> data_;
  int64_t result_ = 0;
  int32_t type_;
};

// Unpacks a compressed asset into its destination.
class ExtractAction : public ActionBase {
 public:
  ExtractAction() : ActionBase(ACTION_TYPE_EXTRACT) {}
  // ACTION_FAILED for no asset or one that is not compressed; else the asset's extract result.
  int32_t execute(AssetBase* asset) override;
};

}  // namespace orvix::PackageDownloadManager
