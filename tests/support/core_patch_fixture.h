// The core file the app patches, as a fixture that holds the lines the patch
// reads as they are and every other line as a digest of it: the test runs
// the patch over the pinned core's own lines without a copy of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace movelta::testing {

// The fixture of a file's text: comment lines (the source named), then a
// line per line of the file, "= " and the line where the core patch reads
// it (its edits' lines, and the definition of the function they are in), or
// "~ " and the first 16 hex digits of the line's SHA-256.
std::string core_patch_fixture(const std::string& text, const std::string& source);

// The file's lines back from a fixture: the lines kept as they are, each
// other one as its "~ <digest>" line (which no edit finds).
std::vector<std::string> core_patch_fixture_lines(const std::string& fixture);

}  // namespace movelta::testing
