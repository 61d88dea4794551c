/*
 * Constructs the engine, then queues one empty task on its serial queue.
 */
#include "telvor/core/task/serial_queue.h"

namespace telvor {

SerialQueue::SerialQueue() { schedule(); }

void SerialQueue::schedule() {
  schedule<SerialQueue>(0, [] {});
}

}  // namespace telvor
