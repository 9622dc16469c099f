// Numbers as programs print them for other programs ("0.5", "-2", "1e-3"),
// read the same whatever locale this process runs in: the GTK shell takes
// its locale from the environment, and in one with a decimal comma strtod
// stops at the point. (Floating-point std::from_chars would do, but libc++,
// macOS's standard library, does not have it.)
#pragma once

#include <optional>
#include <string_view>

namespace movelta {

// The finite number the whole of `text` spells with a decimal point, as
// strtod reads it in the C locale; nullopt for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace movelta
