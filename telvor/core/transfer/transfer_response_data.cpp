/*
 * Holds body pieces in a map ordered by start position and releases them strictly in sequence,
 * advancing next_ by each released length, so pieces that arrive early wait until the gap before
 * them is filled.
 */
#include "telvor/core/transfer/transfer_response_data.h"

#include <utility>

#include "telvor/core/logging/log.h"

namespace telvor::transfer {

void TransferResponseData::push(uint64_t position, std::string data) {
  if (!pieces_.emplace(position, std::move(data)).second)
    TELVOR_SLOG(error, "transfer", "Failed to add response data at position: " << position);
}

std::string TransferResponseData::pop() {
  const auto it = pieces_.begin();
  // Example: with pieces at 5 and at 0 (five bytes) and next_ at 0, one pop returns the piece at 0
  // and the next pop returns the piece at 5.
  if (it == pieces_.end() || it->first != next_) return {};
  std::string piece = std::move(it->second);
  pieces_.erase(it);
  next_ += piece.size();
  return piece;
}

std::string TransferResponseData::drain() {
  std::string out;
  for (std::string piece = pop(); !piece.empty(); piece = pop()) out += piece;
  return out;
}

}  // namespace telvor::transfer
