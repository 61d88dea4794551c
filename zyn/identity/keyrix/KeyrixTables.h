// The process-wide tables of the identity-service client: one per value type, each behind its own
// mutex that a table operation holds for its whole duration.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace orvix::zyn::internal {

template <typename Value>
struct KeyrixTable {
  std::mutex mutex;
  std::map<std::string, Value> entries;
};

// Never destroyed: connectors on SDK threads may still use the tables during process exit.
template <typename Value>
KeyrixTable<Value>& ProcessTable() {
  static auto* table = new KeyrixTable<Value>();
  return *table;
}

}  // namespace orvix::zyn::internal
