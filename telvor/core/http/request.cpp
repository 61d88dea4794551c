/*
 * Writes a Verb to an output stream as its HTTP method name, GET or POST.
 */
#include "telvor/core/http/request.h"

#include <ostream>

namespace telvor::http {

std::ostream& operator<<(std::ostream& out, Verb verb) {
  switch (verb) {
    case Verb::GET:
      return out << "GET";
    case Verb::POST:
      return out << "POST";
  }
  return out;
}

}  // namespace telvor::http
