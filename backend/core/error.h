// BackendError: the one error type of the backend. What reaches a user is its
// display text (to_string), never a code.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace movelta {

class BackendError {
 public:
  enum class Kind {
    ComfyCliMissing,
    ComfyCliFailed,
    BadEnvelope,
    NotProvisioned,
    UnknownEngine,
    JobNotFound,
    Io,
    Json,
    Other,
  };

  static BackendError comfy_cli_missing(std::string launcher_path);
  static BackendError comfy_cli_failed(std::string command, std::string stderr_text);
  static BackendError bad_envelope(std::string what);
  static BackendError not_provisioned();
  static BackendError unknown_engine(std::string engine);
  static BackendError job_not_found(std::string job_id);
  // An operating-system error by its errno value.
  static BackendError io(int os_error);
  static BackendError io(const std::error_code& ec);
  // A JSON reading or writing error, by the JSON library's own text.
  static BackendError json(std::string what);
  static BackendError other(std::string message);

  Kind kind() const { return kind_; }
  // The display text shown to users.
  std::string to_string() const;
  // The variant name with its fields, used in fatal start-up messages.
  std::string debug_string() const;

  // The single text field of the one-field variants (the message for Other,
  // the OS text for Io); for ComfyCliFailed, the command.
  const std::string& text() const { return text_; }
  const std::string& command() const { return text_; }
  const std::string& stderr_text() const { return stderr_; }
  // The errno value of an Io error, else 0.
  int os_error() const { return os_error_; }

 private:
  BackendError(Kind kind, std::string text, std::string stderr_text = {}, int os_error = 0)
      : kind_(kind), text_(std::move(text)), stderr_(std::move(stderr_text)), os_error_(os_error) {}

  Kind kind_;
  std::string text_;
  std::string stderr_;
  int os_error_ = 0;
};

// "<OS description> (os error N)", the form every I/O failure is shown in.
std::string os_error_text(int os_error);

}  // namespace movelta
