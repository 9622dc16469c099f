// The application's start-up: the configuration, the command surface and
// the window with the embedded page, then the exit.
#pragma once

namespace movelta {

// Runs the application until it ends; exits the process on fatal start-up errors.
[[noreturn]] void run_app();

}  // namespace movelta
