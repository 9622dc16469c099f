/*
 * Builds each backend error through a named factory that fixes its kind and fills only the fields
 * that kind uses, then renders it in two ways. to_string gives a sentence for users, while
 * debug_string gives the variant name with its fields quoted. Errors from the operating system
 * also keep their errno value, which the debug form uses to rebuild the message.
 */
#include "backend/core/error.h"

#include <cstring>

namespace movelta {

BackendError BackendError::comfy_cli_missing(std::string launcher_path) {
  return {Kind::ComfyCliMissing, std::move(launcher_path)};
}
BackendError BackendError::comfy_cli_failed(std::string command, std::string stderr_text) {
  return {Kind::ComfyCliFailed, std::move(command), std::move(stderr_text)};
}
BackendError BackendError::bad_envelope(std::string what) { return {Kind::BadEnvelope, std::move(what)}; }
BackendError BackendError::not_provisioned() { return {Kind::NotProvisioned, {}}; }
BackendError BackendError::unknown_engine(std::string engine) { return {Kind::UnknownEngine, std::move(engine)}; }
BackendError BackendError::job_not_found(std::string job_id) { return {Kind::JobNotFound, std::move(job_id)}; }
// The text already carries the number: on Linux ENOENT gives "No such file or directory (os error
// 2)".
BackendError BackendError::io(int os_error) { return {Kind::Io, os_error_text(os_error), {}, os_error}; }
BackendError BackendError::io(const std::error_code& ec) {
  // On POSIX systems both categories hold errno values, so the number can be kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io(ec.value());
  }
  // A value from another category is no errno, so only its message is kept and os_error() stays 0.
  return {Kind::Io, ec.message()};
}
BackendError BackendError::json(std::string what) { return {Kind::Json, std::move(what)}; }
BackendError BackendError::other(std::string message) { return {Kind::Other, std::move(message)}; }

std::string BackendError::to_string() const {
  switch (kind_) {
    case Kind::ComfyCliMissing:
      return "comfy-cli is not installed or not found at " + text_;
    case Kind::ComfyCliFailed:
      return "comfy-cli command failed: " + text_ + "\nstderr: " + stderr_;
    case Kind::BadEnvelope:
      return "comfy-cli returned invalid JSON: " + text_;
    case Kind::NotProvisioned:
      return "runtime is not provisioned yet (run the bootstrap first)";
    case Kind::UnknownEngine:
      return "pipeline for engine `" + text_ + "` is not registered";
    case Kind::JobNotFound:
      return "job `" + text_ + "` not found";
    case Kind::Io:
    case Kind::Json:
    case Kind::Other:
      return text_;
  }
  // Reached only if kind_ matches no case; without a default label, compilers can warn about a
  // Kind left out above.
  return text_;
}

namespace {
// Wraps the text in quotes and escapes it, so a multi-line stderr stays on one line. Other control
// characters and non-ASCII bytes pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string BackendError::debug_string() const {
  switch (kind_) {
    case Kind::ComfyCliMissing: return "ComfyCliMissing(" + quoted(text_) + ")";
    case Kind::ComfyCliFailed:
      return "ComfyCliFailed { command: " + quoted(text_) + ", stderr: " + quoted(stderr_) + " }";
    case Kind::BadEnvelope: return "BadEnvelope(" + quoted(text_) + ")";
    case Kind::NotProvisioned: return "NotProvisioned";
    case Kind::UnknownEngine: return "UnknownEngine(" + quoted(text_) + ")";
    case Kind::JobNotFound: return "JobNotFound(" + quoted(text_) + ")";
    case Kind::Io:
      // The message is made afresh from the errno because text_ already ends in "(os error N)",
      // which would repeat the code. Zero means no errno was kept, so text_ is shown.
      return os_error_ ? "Io(Os { code: " + std::to_string(os_error_) + ", message: " +
                             quoted(std::generic_category().message(os_error_)) + " })"
                       : "Io(" + quoted(text_) + ")";
    case Kind::Json: return "Json(" + quoted(text_) + ")";
    case Kind::Other: return "Other(" + quoted(text_) + ")";
  }
  return text_;
}

std::string os_error_text(int os_error) {
  return std::generic_category().message(os_error) + " (os error " + std::to_string(os_error) + ")";
}

}  // namespace movelta
