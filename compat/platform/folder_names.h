// The names in a folder, read through the descriptor the no-links layer opens it by
// (compat/platform/no_links.h): below a user's home as whom the layer acts there, following no
// link on the way or at the folder's own name; elsewhere as the folder is found. Only that folder
// is read, never below it. A user can fill a folder of theirs with any number of names, so a
// listing reads at most a cap of entries and stops at a recorded termination signal: what it
// costs a root process is bounded whatever the folder holds. The SDKs' and the installer's
// folder listings all read them here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace compat {

// The most entries one listing reads. The folders listed hold a few logs, items or queue files
// each; a folder with more is listed in part, as the directory hands its entries out.
constexpr size_t kFolderEntryCap = 10000;

// How a listing ended.
enum class ListingEnd {
  kWhole,       // every entry was read, or the caller stopped
  kCapped,      // the cap was reached before the folder's end
  kTerminated,  // a termination signal was recorded
};

// Whether a recorded termination signal ends a listing. A check the run makes of its own (that a
// bundle is root's throughout, a signature's manifest) goes on: stopped, it would fail for a run
// that is only ending, and its cap bounds it all the same.
enum class AtTermination { kStop, kGoOn };

// Hands each entry name ("." and ".." left out) to `take`, in the directory's order, until it
// answers false, the cap of entries has been read or (kStop) a termination signal is recorded.
// None (errno set) when the folder cannot be opened or read.
std::optional<ListingEnd> listFolder(const std::string& folder, const std::function<bool(const std::string& name)>& take,
                                     size_t cap = kFolderEntryCap, AtTermination atTermination = AtTermination::kStop);

// The folder's entry names in sorted order, "." and ".." left out: those of a listing as above,
// even one that reached its cap (`capped`, when given, says whether it did: a check of every
// entry must not pass on a part). None (errno set) when it cannot be opened or read, or (EINTR)
// when a termination signal stopped it.
std::optional<std::vector<std::string>> folderNames(const std::string& folder, size_t cap = kFolderEntryCap,
                                                    bool* capped = nullptr,
                                                    AtTermination atTermination = AtTermination::kStop);

}  // namespace compat
