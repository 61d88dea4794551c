// The machine-identifier list: which machine the SDK runs on, as a versioned list of ids with a
// primary id and the list as one text. Made once by the factory and only read afterwards.
#pragma once

#include <string>
#include <vector>

namespace orvix::zyn {

class UmiInfo {
 public:
  // Filled from the factory's device id, or left empty when the list is switched off.
  UmiInfo();

  std::string GetPrimaryId() const { return primaryId_; }
  std::string GetVersion() const { return version_; }
  std::string GetIdListText() const { return idListText_; }
  const std::vector<std::string>& GetIds() const { return ids_; }

 private:
  std::string version_;
  std::vector<std::string> ids_;
  std::string primaryId_;
  std::string idListText_;
};

}  // namespace orvix::zyn
