// Reassembles a response body from pieces that the host may push out of order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace telvor::transfer {

class TransferResponseData {
 public:
  // Keeps the piece under its position; a second piece at a taken position is dropped with
  // "Failed to add response data at position: <position>".
  void push(uint64_t position, std::string data);
  // The next piece when it starts exactly at the next position, else "".
  std::string pop();
  // Everything pop yields, joined.
  std::string drain();
  uint64_t nextPosition() const { return next_; }

 private:
  uint64_t next_ = 0;
  std::map<uint64_t, std::string> pieces_;
};

}  // namespace telvor::transfer
