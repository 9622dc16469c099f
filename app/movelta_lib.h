// The application: start-up, the window with the embedded page, and exit.
#pragma once

namespace movelta_lib {

// Runs the application until it ends; exits the process on fatal start-up errors.
void run();

}  // namespace movelta_lib
