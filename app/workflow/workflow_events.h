// The two event channels as the workflow states use them.
#pragma once

#include <map>
#include <string>

#include "app/collaborators/ingest.h"
#include "app/collaborators/vod_wrapper.h"

namespace workflow_events {

using Fields = std::map<std::string, std::string>;

// One analytics event: (context GUID; subcategory; type; subtype; value; extra fields).
inline void analytics(const std::string& contextGuid, const std::string& subcategory, const std::string& type,
                      const std::string& subtype, const std::string& value = std::string(),
                      const Fields& extra = Fields()) {
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent(contextGuid, subcategory, type, subtype, value, extra);
}

// One service event on the older channel.
inline void service(const std::string& eventType) {
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEvent(std::string(), eventType);
}

}  // namespace workflow_events
