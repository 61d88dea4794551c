// The installer workflow ids that the telemetry keeps on disk. The real store lives above this
// library and is installed through CollaboratorFactories (boskWorkflowId).
#pragma once

#include <string>

class AnalyticsFramework {
 public:
  // The stored workflow id of the kind (0 the installer workflow, 1 its install workflow), a
  // braced GUID; with create and kind 1 a new id is stored first. Empty while no store is
  // installed.
  static std::string getBoskWorkflowId(int kind, bool create);
};
