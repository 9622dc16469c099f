#include "backend/core/decimal.h"

#include <locale.h>
#include <stdlib.h>
#ifdef __APPLE__
#include <xlocale.h>  // strtod_l and newlocale
#endif

#include <cmath>
#include <string>

namespace movelta {

std::optional<double> parse_decimal(std::string_view text) {
  // Made once and never freed: every thread may read numbers in it.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l skips white space before a number, which is no part of one here.
  if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string terminated(text);  // strtod_l reads up to a NUL
  char* end = nullptr;
  const double value = strtod_l(terminated.c_str(), &end, c_locale);
  if (end != terminated.c_str() + terminated.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace movelta
