// Connects the layers below to the telemetry service: the component factory's start, stop and
// user-profile calls, and the reporting functions that the platform, storage and identity
// libraries declare (their events reach the event kinds and the sender from then on).
#pragma once

namespace orvix::zyn::internal {

// Installs every entry point; safe to repeat. The SDK controller calls it before it starts the
// telemetry service through the component factory; InitIngestService installs them again.
void InstallIngestHooks();

}  // namespace orvix::zyn::internal
