#include "app/collaborators/ingest.h"

#include <memory>
#include <mutex>

#include "app/collaborators/collaborator_factories.h"

namespace {
std::mutex gIngestMutex;
std::unique_ptr<Ingest> gIngest;
}  // namespace

Ingest* Ingest::getInstance() {
  // Events are sent from several threads; the first of them makes the builder.
  std::lock_guard<std::mutex> lock(gIngestMutex);
  if (!gIngest) gIngest = app::create(&app::CollaboratorFactories::ingest);
  return gIngest.get();
}

void Ingest::destroyInstance() {
  std::unique_ptr<Ingest> old;
  {
    std::lock_guard<std::mutex> lock(gIngestMutex);
    old = std::move(gIngest);
  }
}
