/*
 * Pins the two text forms of BackendError: to_string, the message for people, and debug_string,
 * which names the variant and quotes its fields. Each error is built through its factory function
 * and compared with the full text, so any change of wording shows up here.
 */
#include "backend/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace movelta {
namespace {

// An empty stderr still leaves its label and the trailing space. An io error can be built from an
// errno value or a std::error_code, and either way the number ends the text, as in "(os error 2)"
// for ENOENT.
TEST(BackendError, DisplayTexts) {
  struct Case {
    BackendError error;
    const char* text;
  } cases[] = {
      {BackendError::comfy_cli_missing("/d/bin/comfy"), "comfy-cli is not installed or not found at /d/bin/comfy"},
      {BackendError::comfy_cli_failed("comfy run", "boom"), "comfy-cli command failed: comfy run\nstderr: boom"},
      {BackendError::comfy_cli_failed("comfy run", ""), "comfy-cli command failed: comfy run\nstderr: "},
      {BackendError::bad_envelope("run: no final envelope"), "comfy-cli returned invalid JSON: run: no final envelope"},
      {BackendError::not_provisioned(), "runtime is not provisioned yet (run the bootstrap first)"},
      {BackendError::unknown_engine("x"), "pipeline for engine `x` is not registered"},
      {BackendError::job_not_found("job_1"), "job `job_1` not found"},
      {BackendError::io(ENOENT), "No such file or directory (os error 2)"},
      {BackendError::io(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)"},
      {BackendError::json("[json.exception.parse_error.101] x"), "[json.exception.parse_error.101] x"},
      {BackendError::other("no app data dir on this OS"), "no app data dir on this OS"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(BackendError, DebugFormNamesTheVariant) {
  EXPECT_EQ(BackendError::other("no app data dir on this OS").debug_string(), "Other(\"no app data dir on this OS\")");
  EXPECT_EQ(BackendError::not_provisioned().debug_string(), "NotProvisioned");
  // Quotes inside a field are escaped, so s"x appears as s\"x between its own quotes.
  EXPECT_EQ(BackendError::comfy_cli_failed("c", "s\"x").debug_string(),
            "ComfyCliFailed { command: \"c\", stderr: \"s\\\"x\" }");
  // The original errno stays readable as a number, so callers need not parse it out of the text.
  EXPECT_EQ(BackendError::io(ENOENT).os_error(), ENOENT);
  EXPECT_EQ(BackendError::io(ENOENT).kind(), BackendError::Kind::Io);
}

}  // namespace
}  // namespace movelta
