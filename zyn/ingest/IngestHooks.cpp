/*
 * Wires the telemetry layer into the lower libraries' callback slots. InstallIngestHooks gives the
 * component factory its start, stop and user-profile callbacks. It then fills each event slot with
 * a lambda that unpacks the event struct and calls the matching report function, which applies
 * block rules and queues the event. A slot that already holds a callback keeps it, so repeated
 * installs never replace an earlier one.
 */
#include "zyn/ingest/IngestHooks.h"

#include <type_traits>
#include <utility>

#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/ingest/IngestReporting.h"
#include "zyn/ingest/ZynIngestConfig.h"
#include "zyn/ingest/ZynIngestEvent.h"
#include "zyn/ingest/ZynIngestManager.h"
#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/platform/services/ControllerEvents.h"
#include "zyn/platform/services/IngestService.h"
#include "zyn/platform/services/StorageEvents.h"

namespace orvix::zyn::internal {
namespace {

// An entry point that someone else installed (a test's recorder) stays in place.
template <typename Sink>
void InstallUnlessSet(Sink (*set)(Sink), std::type_identity_t<Sink> sink) {
  // The setter returns the callback it replaced. If one was there, it is put back, so the new sink
  // stays only when the slot was empty. type_identity_t makes Sink deduced from the setter alone,
  // so a lambda argument converts instead of failing deduction.
  Sink previous = set(std::move(sink));
  if (previous) set(std::move(previous));
}

}  // namespace

void InstallIngestHooks() {
  SetIngestServiceHooks({[] {
                           // Reinstalls the hooks before starting, so a start through the factory
                           // alone still has every sink in place.
                           InstallIngestHooks();
                           InitIngestService();
                         },
                         [] { ShutdownIngestService(); },
                         [](const std::string& userProfile) { GetIngestConfig().SetUserProfileInfo(userProfile); }});

  // The identity client's events: a failure is an error, the other events are notices.
  InstallUnlessSet(SetNetworkEventSink, [](const NetworkEvent& event) {
    // Each network event is sent as a single event (count 1).
    SendNetworkIngestEvent(event.subCategory, event.clientId, event.scope, event.sdkStatus, event.httpStatus,
                           event.errorText, event.requestStatus, event.url, event.debugId,
                           event.failed ? kIngestLevelError : kIngestLevelInfo, 1);
  });
  // Successes are only counted here. They reach the service later as summaries.
  InstallUnlessSet(SetNetworkSuccessCounter, [](int32_t subCategory) { CountIngestSuccess(subCategory, kIngestCategoryNetwork); });

  // The storage reports carry the level in their fourth number and the special mark last.
  InstallUnlessSet(SetStorageEventSink, [](const StorageEvent& event) {
    // A non-zero last field becomes the special mark.
    ReportStorageEvent(event.subCategory, event.statusCode, event.errorCode, event.description, event.osError,
                       event.details, event.last != 0);
  });
  InstallUnlessSet(SetStorageItemEventSink, [](const StorageItemEvent& event) {
    ReportStorageItemEvent(event.key, event.kind, event.errorCode, event.failed, event.description, event.details,
                           event.last != 0);
  });
  // The controller's profile and workflow events.
  InstallUnlessSet(SetControllerEventSink, [](const ControllerEvent& event) {
    // Kinds not listed here are ignored.
    switch (event.kind) {
      case ControllerEvent::kProfile:
        ReportProfileEvent(event.subCategory, event.status, event.ownStatus, event.responseKind);
        break;
      case ControllerEvent::kWorkflow:
        ReportWorkflowEvent(event.subCategory, event.errorCode, event.description, event.report, event.special);
        break;
      case ControllerEvent::kWorkflowDescriptor:
        ReportWorkflowDescriptorEvent(event.subCategory, event.errorCode, event.osErrorCode, event.description,
                                      event.workflowText, event.special);
        break;
      case ControllerEvent::kWorkflowProfile:
        // Always reports that a payload is present, so the error code depends only on the level.
        ReportWorkflowProfileEvent(event.subCategory, event.workflowText, true, event.ownStatus, event.level,
                                   event.description, event.special);
        break;
      case ControllerEvent::kWorkflowResult: {
        bool parsed = false;
        std::unique_ptr<WorkflowEntity> descriptor;
        // Parsing is skipped for empty text. A failed parse passes null, which leaves the content
        // fields empty.
        if (!event.workflowText.empty()) descriptor = WorkflowEntity::Parse(event.workflowText, parsed);
        ReportWorkflowResultEvent(event.subCategory, event.errorCode, event.destinationUrl, event.osErrorCode,
                                  event.description, parsed ? descriptor.get() : nullptr, event.level,
                                  event.special);
        break;
      }
    }
  });
  InstallUnlessSet(SetKeychainEventSink, [](const KeychainEvent& event) {
    // Item events pass their number as the sub-category. Access events derive it from the
    // operation.
    if (event.source == KeychainEvent::kAccess) {
      ReportKeychainAccessEvent(event.kind, event.errorCode, event.failed, event.details, event.last != 0);
    } else {
      ReportKeychainItemEvent(event.kind, event.errorCode, event.number, event.failed, event.details,
                              event.last != 0);
    }
  });
}

}  // namespace orvix::zyn::internal
