/*
 * Boils a source text down to a fixture and reads one back, with one line splitter for both
 * directions. The writer gathers the lines of the edits' search texts, locates one function
 * definition, then walks the text with a running byte offset, emitting each line whole or hashed.
 * The reader strips the mark from kept lines only, and the `#` header falls away because it
 * carries neither mark.
 */
#include "tests/support/core_patch_fixture.h"

#include <openssl/evp.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "backend/provisioning/bootstrap.h"

namespace movelta::testing {

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // Stepping past the newline means a final one adds no empty line: "a\n" gives one line,
    // "a\n\n" gives "a" and an empty one.
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string core_patch_fixture(const std::string& text, const std::string& source) {
  const std::vector<std::string> lines = split_lines(text);
  std::set<std::string> read_by_patch;
  for (const auto& edit : CORE_PATCH_EDITS) {
    for (auto& line : split_lines(edit.find)) read_by_patch.insert(line);
  }
  // The definition of the function the first edit is in.
  size_t first_edit = text.find(CORE_PATCH_EDITS[0].find);
  // The leading newline in the pattern admits only an unindented def, so the line itself starts
  // one byte after the hit.
  size_t definition = text.rfind("\ndef ", first_edit);
  std::string out =
      "# The lines of " + std::string(CORE_PATCH_TARGET) + " for the core patch's test: \"= \" and a line the\n"
      "# patch reads, as it is there; \"~ \" and the first 16 hex digits of the SHA-256 of\n"
      "# any other line.\n"
      "# From: " + source + "\n"
      "# SHA-256 of the whole file: " + sha256_hex(text) + "\n"
      "# Made with: movelta-test-fixture core-patch-lines FILE SOURCE\n";
  size_t at = 0;
  for (const auto& line : lines) {
    const bool is_definition = definition != std::string::npos && at == definition + 1;
    // Lines match by content, so a repeat of an edit's line elsewhere in the text is kept too.
    if (read_by_patch.count(line) || is_definition) {
      out += "= " + line + "\n";
    } else {
      out += "~ " + sha256_hex(line).substr(0, 16) + "\n";
    }
    at += line.size() + 1;
  }
  return out;
}

std::vector<std::string> core_patch_fixture_lines(const std::string& fixture) {
  std::vector<std::string> lines;
  for (auto& line : split_lines(fixture)) {
    if (line.rfind("= ", 0) == 0) {
      lines.push_back(line.substr(2));
    } else if (line.rfind("~ ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace movelta::testing
