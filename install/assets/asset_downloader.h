// Fetches the installer's own downloadable assets through the package download manager: the
// application-information XML from the package service, and packages that a manifest URL
// describes. Each download runs to its end on the calling thread, or until a quit is asked (a
// termination signal, the context going, a confirmed quit), which abandons it unreported; a
// failure has already been reported to the workflow as an installer error when the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/collaborators/asset_downloader.h"
#include "download/pdm/pdm_records.h"

namespace orvix::PackageDownloadManager {
class PdmInstance;
}

namespace install {

namespace pdm = orvix::PackageDownloadManager;

// The download manager's facade as the asset downloader calls it; tests put a scripted one in
// its place.
struct PdmFacadeCalls {
  std::function<void(pdm::PdmInstance**)> create;
  std::function<int32_t(pdm::PdmInstance**, const pdm::PdmInitBlock*)> init;
  std::function<int32_t(pdm::PdmInstance**)> run;
  std::function<void(pdm::PdmInstance**, pdm::PdmStatus*)> getStatus;
  std::function<int32_t(pdm::PdmInstance**, pdm::PdmErrorInfo*)> getError;
  std::function<void(pdm::PdmInstance**)> destroy;
};

// The real facade.
PdmFacadeCalls realPdmFacade();

class AssetDownloader : public ::AssetDownloader, public pdm::IPdmIntercept {
 public:
  explicit AssetDownloader(PdmFacadeCalls facade = realPdmFacade());

  // The package-service URL with its query: the configured base, then "?" and "&"-joined
  // pairs ordered by key (name, name[, name], [osVersion,] platform[, version]), each value
  // percent-encoded.
  std::string getPackageServiceUrl();
  // Downloads applications.xml into the run's temporary folder (a file left there by an
  // earlier attempt is deleted first); path is set before the download starts. No retry.
  bool downloadApplicationsXml(std::string& path) override;
  // Downloads and processes the package that manifestUrl describes into folder; a failure
  // of the first attempt (retried false) whose installer code is one of 201, 202, 204, 205,
  // 207 or 214 is retried once with a new instance and plain download preferences.
  bool downloadAsset(const std::string& manifestUrl, const std::string& folder, bool retried) override;
  // The installer error code of a download-manager error code (201 for codes not listed).
  static int32_t mapPdmError(int32_t pdmError);
  // The download manager's client callback: a status record (kind 0) prints its progress to
  // standard output; anything else is ignored. Always 0.
  int32_t intercept(int32_t* kind, void* record, uint32_t size) override;

 private:
  // How one run of an instance ended.
  enum class RunEnd {
    kPolled,     // it ran until it stopped; the error record tells the result
    kRefused,    // init or run refused it; already reported to the workflow
    kAbandoned,  // a quit was asked while it ran: nothing is reported, the quit goes on
  };
  class Instance;

  // Sets up, starts and polls one instance until it is paused with an error, fails or
  // completes, or until a quit is asked; error receives its final error record and state its
  // last polled state.
  RunEnd runInstance(Instance& instance, const pdm::PdmInitBlock& block, pdm::PdmErrorInfo& error, int32_t& state);
  // Fills the preferences that both downloads share.
  static void setProxyPreferences(pdm::PdmInitBlock& block);

  PdmFacadeCalls facade_;
};

}  // namespace install
