// The product checks after sign-in: is there product data, would the product run translated,
// and what the compatibility check says, turned into events, an error description and dialogs.

#include "app/collaborators/compatibility_check.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/application_context.h"
#include "app/products/products_data.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "foundation/strings/string_utils.h"

namespace {

// Error classes and button-set kinds that the dialog calls below pass along unchanged.
constexpr int kErrorClassNone = 0;
constexpr int kErrorClassInstaller = 1;
constexpr int kErrorClassSystem = 3;
constexpr int kButtonsContinueQuit = 2;
constexpr int kButtonsSystemRequirements = 3;
constexpr int kButtonsContinueInstall = 7;

// Results of CompatibilityCheck::checkProductCompatibility.
constexpr int32_t kNotCompatible = 1;
constexpr int32_t kOlderVersionCompatible = 2;
constexpr int32_t kPermissive = 3;
constexpr int32_t kOlderVersionPermissive = 4;

// The code text of every incompatibility dialog; showCompatibilityErrorAlert stores it in the
// record with a "P" in front, giving "P21".
constexpr const char* kIncompatibleCode = "21";

// What each compatibility result reports.
struct CompatibilityOutcome {
  const char* eventType;
  const char* value;
};

// Maps a compatibility result to its event type and analytics value; any value not listed, 0 for
// example, is reported as a pass, the same way handleCompatibilityResult's default returns true
// for it.
CompatibilityOutcome outcomeOf(int32_t result) {
  switch (result) {
    case kNotCompatible:
      return {"bosk-compatibility-check-fail", "not-compatible"};
    case kOlderVersionCompatible:
      return {"bosk-compatibility-check-old-version", "older-version-compatible"};
    case kPermissive:
      return {"bosk-compatibility-check-permissive", "partially-compatible"};
    case kOlderVersionPermissive:
      return {"bosk-compatibility-check-old-version-permissive", "older-version-partially-compatible"};
    default:
      return {"bosk-compatibility-check-pass", "current-version-compatible"};
  }
}

}  // namespace

bool WorkflowManager::ensureProductDataAvailable() {
  ApplicationContext* ctx = context();
  // Product data counts only with a context, a products feed and at least one product version;
  // otherwise the product install manager reports kErrorNoProductData, and false is returned even
  // when no manager exists to report it.
  if (ctx && ctx->productsData && ctx->productsData->hasProductVersions()) return true;
  if (ctx && ctx->productInstallManager) ctx->productInstallManager->handleProductError(kErrorNoProductData, {});
  return false;
}

bool WorkflowManager::checkTranslatedVersion() {
  ApplicationContext* ctx = context();
  // Without a context or products data the product counts as not translated, and no dialog is
  // shown.
  const bool translated = ctx && ctx->productsData && ctx->productsData->isTranslationModeEnabled();
  if (translated)
    showProductErrorAlert("lui.error.install.translated.version.macarm64", "lui.error.install.translated.version.title",
                          "703", kErrorClassSystem, std::string(), kButtonsContinueQuit);
  return translated;
}

bool WorkflowManager::handleCompatibilityResult() {
  ApplicationContext* ctx = context();
  // Without a context or a compatibility check the product is treated as installable, and no event
  // is sent.
  if (!ctx || !ctx->compatibilityCheck) return true;
  CompatibilityCheck& check = *ctx->compatibilityCheck;
  // The hardware summary is fetched before the check; the check then fills failure, minOS,
  // vodParams and fields as its outputs.
  check.fetchHardwareSummary(true);
  CompatibilityFailure failure;
  std::string minOS;
  std::map<std::string, std::string> vodParams;
  std::map<std::string, std::string> fields;
  const int32_t result = check.checkProductCompatibility(failure, minOS, vodParams, fields);

  const CompatibilityOutcome outcome = outcomeOf(result);
  // Both reports are sent for every result, a pass included, before any dialog appears; each one
  // is skipped when its singleton is missing.
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEventWithParams(std::string(), outcome.eventType, vodParams);
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent(outcome.eventType, "Boot Strap", "detect", "system", outcome.value, fields);

  switch (result) {
    case kNotCompatible:
      // Three dialogs are possible here. A failure index other than -1 shows the failed items as
      // fixes. Otherwise, an empty minOS gives the generic dialog. Otherwise the localised update
      // text is shown with its placeholders filled in, so a minOS of "12.0" replaces "{minOS}" and
      // the product name replaces "{appName}".
      if (failure.index != -1) {
        setErrorDescription("not-compatible");
        showCompatibilityErrorAlert(kIncompatibleCode, failure.failed);
      } else if (minOS.empty()) {
        setErrorDescription("not-compatible-generic");
        showErrorAlert("lui.error.init.compatibility.product.generic", kButtonsSystemRequirements, kIncompatibleCode,
                       std::string(), "lui.error.init.compatibility.product.generic.title", std::string(), false,
                       {"product.generic"}, kErrorClassInstaller, std::string());
      } else {
        // Without a view mediator the details stay empty, and the dialog gets a single empty fix.
        std::string details =
            ctx->viewMediator ? ctx->viewMediator->getLocalizedString("lui.error.product.update.details") : std::string();
        StringUtils::replaceAll(details, "{minOS}", minOS);
        StringUtils::replaceAll(details, "{appName}", ctx->configXml.getProductName());
        setErrorDescription("not-compatible-minOs");
        showCompatibilityErrorAlert(kIncompatibleCode, {details});
      }
      // Every result other than a pass returns false after writing its description and asking for
      // a dialog, so only a pass, or an unknown result, lets the caller go on.
      return false;
    case kOlderVersionCompatible:
      setErrorDescription("older-version-compatible");
      showErrorAlert("lui.error.init.compatibility.product.olderVersionAvailable", kButtonsContinueQuit, std::string(),
                     std::string(), "lui.error.init.compatibility.product.olderVersionAvailable.title", std::string(),
                     false, {}, kErrorClassNone, std::string());
      return false;
    case kPermissive:
      setErrorDescription("permissive-compatible");
      showCompatibilityInformationAlert("lui.error.init.compatibility.product.permissive",
                                        "lui.error.init.compatibility.product.permissive.title", kButtonsContinueInstall);
      return false;
    case kOlderVersionPermissive:
      setErrorDescription("older-version-permissive-compatible");
      showCompatibilityInformationAlert("lui.error.init.compatibility.product.olderVersionPermissive",
                                        "lui.error.init.compatibility.product.olderVersionAvailable.title",
                                        kButtonsContinueInstall);
      return false;
    default:
      return true;
  }
}

void WorkflowManager::showCompatibilityErrorAlert(const std::string& codeText, const std::vector<std::string>& fixes) {
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "Inside showCompatibilityErrorAlert. Showing errorCode %s",
         codeText.c_str());
  // In silent mode only the log line above is written; the UI action, the record and the dialog
  // are all left alone.
  if (isSilentMode()) return;
  // The dialog is recorded as the pending UI action before the record changes and the dialog
  // appears.
  setCurrentUIAction(kUIActionDialogShown);
  updateWorkflowData([&](WorkflowData& d) {
    // An empty code text keeps the earlier one; the error code is cleared because this dialog is
    // not an installer error.
    if (!codeText.empty()) setWorkflowText(d.errorCodeText, "P" + codeText);
    d.errorCode = kErrorNone;
  });
  ApplicationContext* ctx = context();
  if (ctx && ctx->viewMediator)
    ctx->viewMediator->showIncompatibilityAlert("lui.error.product.updateRequired",
                                                "lui.error.product.updateRequired.title", codeText,
                                                kButtonsSystemRequirements, fixes);
  // The changed record is sent to the other process once the dialog has been asked for.
  syncWorkflowData();
}

void WorkflowManager::showCompatibilityInformationAlert(const std::string& dialogKey, const std::string& titleKey,
                                                        int buttonsKind) {
  if (isSilentMode()) return;
  setCurrentUIAction(kUIActionDialogShown);
  // No code text is written, so an earlier code text stays; the flag, which holds the dialog's
  // button set, is set to 1.
  updateWorkflowData([](WorkflowData& d) {
    d.errorCode = kErrorNone;
    d.errorFlag = 1;
  });
  ApplicationContext* ctx = context();
  if (ctx && ctx->viewMediator) ctx->viewMediator->showInformationAlert(dialogKey, titleKey, buttonsKind);
  // As with the error dialog, the record is sent to the other process after the dialog has been
  // asked for.
  syncWorkflowData();
}
