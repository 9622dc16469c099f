// Reading numbers that other programs print, in any locale.
#include "backend/core/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::string_view_literals;

void expect_numbers_read_as_printed() {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0.5", 0.5},
      {"2048", 2048},
      {"-1", -1},
      {"1e-3", 0.001},
      {".25", 0.25},  // Python's float() takes it, and so ComfyUI's --max-upload-size
      {"0,5", std::nullopt},  // a comma is no decimal point, whatever the locale's is
      {"lots", std::nullopt},
      {"", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"0.5x", std::nullopt},
      {"0.5\0"sv, std::nullopt},
      {"1e999", std::nullopt},  // beyond a double: infinite
      {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
}

TEST(ParseDecimal, ReadsTheWholeTextAsANumberWithADecimalPoint) { expect_numbers_read_as_printed(); }

TEST(ParseDecimal, ReadsTheSameInALocaleWithADecimalComma) {
  testing::DecimalCommaLocale locale;
  if (!locale.available()) GTEST_SKIP() << testing::DecimalCommaLocale::kMissing;
  expect_numbers_read_as_printed();
}

}  // namespace
}  // namespace movelta
