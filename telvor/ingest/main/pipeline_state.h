// How far a pipeline may go with its events: Off drops them, SaveOnly stores them, On stores
// and posts them. The order matters: a pipeline runs at the smaller of the states it is allowed.
#pragma once

#include <iosfwd>

namespace telvor {

enum class State : int { Off = 0, SaveOnly = 1, On = 2 };

// "Off", "SaveOnly", "On"; nothing for any other value.
std::ostream& operator<<(std::ostream& out, State state);

}  // namespace telvor
