/*
 * Drains one leftover instance folder at a time, with every step running as a task on the serial
 * queue. A search takes a folder from StoragePaths::workPath, opens a Pipeline for each of the
 * five event kind folders that exist and an MPEventProcessor for the multi-part folder, and clears
 * the matching `empty` flag for each. Pipelines and the processor report back through callbacks
 * that only schedule onto the queue. checkIfPipelinesAreEmpty destroys whatever has drained, and
 * once all six flags are true it deletes the folder and searches again. When no folder is found,
 * the timer repeats the search.
 */
#include "telvor/ingest/main/orphan_instance.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "telvor/core/filesystem/fs.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/task/timer.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/mp_event_processor.h"
#include "telvor/ingest/main/pipeline.h"

namespace telvor {
namespace {

constexpr const char* kModule = "orphaninstance";
// 1800000 ms is 30 minutes between searches that found nothing.
constexpr std::chrono::milliseconds kSearchInterval{1800000};
using Config = service::config::ingest::Config;

// Indexed by kind value, in the same order as kindFolderName; index 5 is kMultiPart.
constexpr const char* kEmptyText[6] = {"meta is empty",       "auth invalid is empty", "auth is empty",
                                       "anon invalid is empty", "anon is empty",        "multipart is empty"};

}  // namespace

OrphanInstance::OrphanInstance(IngestConfigProvider& config, PurgeCallback purge, IdentityCallback identity,
                               LineErrorCallback authLine, LineErrorCallback anonLine, StatsCallback stats,
                               SubmitCallback submit)
    : config(config),
      purgeCallback(std::move(purge)),
      identityCallback(std::move(identity)),
      authLineCallback(std::move(authLine)),
      anonLineCallback(std::move(anonLine)),
      statsCallback(std::move(stats)),
      submitCallback(std::move(submit)) {
  TELVOR_LOG_FN(info, kModule, "OrphanInstance", "Initializing OrphanInstance");
  queue.schedule<SerialQueue>(0, [this] { startNewInstance(); });
}

// The timer and queue stop first, so no search or empty report runs while the pipelines, folder
// and processor are torn down.
OrphanInstance::~OrphanInstance() {
  timerEngine.stop();
  queue.stop();
  closeInstance();
  multiPart.reset();
}

void OrphanInstance::updateState(State auth, State anon) {
  queue.schedule<SerialQueue>(0, [this, auth, anon] { applyStatesTask(auth, anon); });
}

void OrphanInstance::applyStatesTask(State auth, State anon) {
  authState = auth;
  anonState = anon;
  applyStates();
  // Pauses unless the greater of the two states is On.
  const bool pause = std::max(auth, anon) != State::On;
  // Only a change of pause acts; a repeated update just reapplies the states to open pipelines.
  if (paused.exchange(pause) == pause) return;
  if (!pause) {
    timerEngine.start();
    startNewInstance();
  } else {
    timerEngine.stop();
    closeInstance();
  }
}

void OrphanInstance::startNewInstance() {
  if (!config.read([](const Config& c) { return c.reserved.event.orphanInstanceEnabled; })) {
    TELVOR_LOG_FN(info, kModule, "startNewInstance", "Orphan instance is disabled");
    return;
  }
  TELVOR_LOG_FN(info, kModule, "startNewInstance", "Starting new orphan instance");
  // A folder is already held; taking another would drain two at once.
  if (folder) return;
  folder = StoragePaths::workPath(config.guid(), false);
  // No folder is free: the search repeats after kSearchInterval.
  if (!folder) {
    setupTimer();
    return;
  }
  // A kind whose folder is absent counts as already drained, so only the folders found keep the
  // instance alive.
  std::fill(std::begin(empty), std::end(empty), true);
  for (int k = 0; k < 5; ++k) {
    const auto kind = static_cast<PipelineKind>(k);
    const Path kindFolder = *folder / kindFolderName(kind);
    if (!kindFolder.exists()) continue;
    empty[k] = false;
    pipelines[k].reset();
    pipelines[k] = std::make_unique<Pipeline>(&config, kindFolder, purgeCallback, "orphan", kind);
    Pipeline& p = *pipelines[k];
    p.debugStats = statsCallback;
    p.payloadBuilder = identityCallback;
    // meta pipelines get no line-error callback.
    if (kind == PipelineKind::auth || kind == PipelineKind::auth_invalid) {
      p.errorCallback = authLineCallback;
    } else if (kind == PipelineKind::anon || kind == PipelineKind::anon_invalid) {
      p.errorCallback = anonLineCallback;
    }
    p.onEmpty = [this, k] { onPipelineEmpty(k); };
  }
  const Path multiPartFolder = *folder / kindFolderName(PipelineKind::multi_part);
  if (multiPartFolder.exists()) {
    multiPart.reset();
    multiPart = std::make_unique<MPEventProcessor>(config, multiPartFolder, purgeCallback, "orphan");
    multiPart->setSubmitCallback(submitCallback);
    multiPart->setFileDeletedHandler([this] { onMultiPartFileDeleted(); });
    // Read before start, so a processor with nothing stored is marked drained at once.
    empty[kMultiPart] = multiPart->isEmpty();
    multiPart->start();
  }
  applyStates();
  // Covers a folder with no kind folders at all: every flag is still true, so it is deleted right
  // away.
  checkIfPipelinesAreEmpty();
}

void OrphanInstance::onPipelineEmpty(int kind) {
  TELVOR_LOG_FN(info, kModule, "onEmpty", "%s", kEmptyText[kind]);
  queue.schedule<SerialQueue>(0, [this, kind] {
    empty[kind] = true;
    checkIfPipelinesAreEmpty();
  });
}

void OrphanInstance::onMultiPartFileDeleted() {
  queue.schedule<SerialQueue>(0, [this] {
    // The processor may already have been reset by an earlier check.
    if (!multiPart) return;
    empty[kMultiPart] = multiPart->isEmpty();
    if (!empty[kMultiPart]) return;
    TELVOR_LOG_FN(info, kModule, "operator()", "%s", kEmptyText[kMultiPart]);
    checkIfPipelinesAreEmpty();
  });
}

void OrphanInstance::applyStates() {
  for (int k = 0; k < 5; ++k) {
    if (!pipelines[k]) continue;
    const auto kind = static_cast<PipelineKind>(k);
    const bool authKind = kind == PipelineKind::auth || kind == PipelineKind::auth_invalid;
    pipelines[k]->changeState(authKind ? authState : anonState);
  }
}

void OrphanInstance::checkIfPipelinesAreEmpty() {
  if (!folder) return;
  for (int k = 0; k < 5; ++k)
    if (pipelines[k] && empty[k]) pipelines[k].reset();
  if (multiPart && empty[kMultiPart]) multiPart.reset();
  // Any kind still holding events keeps the folder.
  if (std::find(std::begin(empty), std::end(empty), false) != std::end(empty)) return;
  TELVOR_SLOG_FN(info, kModule, "checkIfPipelinesAreEmpty", "Delete: path=" << folder->toString());
  // removeAll is tried only when the plain remove fails, as for a folder that still has content.
  const bool deleted = fs::remove(*folder) || fs::removeAll(*folder);
  folder.reset();
  // Only a successful deletion queues the next search at once.
  if (deleted) queue.schedule<SerialQueue>(0, [this] { startNewInstance(); });
}

void OrphanInstance::closeInstance() {
  for (auto& p : pipelines) p.reset();
  folder.reset();
}

void OrphanInstance::setupTimer() {
  timerEngine.schedule<Timer>(kSearchInterval, [this] {
    queue.schedule<SerialQueue>(0, [this] { startNewInstance(); });
  });
}

}  // namespace telvor
