/*
 * Wraps text escaped in the quoted style in double quotes.
 */
#include "base/quote.h"

#include "base/escape.h"

namespace omrel {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  escape::append(s, escape::quoted, out);
  out += '"';
  return out;
}

}  // namespace omrel
