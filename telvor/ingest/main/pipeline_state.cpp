/*
 * Prints a State as its enumerator name; any other value falls through and writes nothing.
 */
#include "telvor/ingest/main/pipeline_state.h"

#include <ostream>

namespace telvor {

std::ostream& operator<<(std::ostream& out, State state) {
  switch (state) {
    case State::Off:
      return out << "Off";
    case State::SaveOnly:
      return out << "SaveOnly";
    case State::On:
      return out << "On";
  }
  return out;
}

}  // namespace telvor
