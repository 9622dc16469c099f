// Exceptions stopped at the top of a thread.
#include "backend/core/guarded.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

namespace movelta {
namespace {

// A Status the body returns comes back unchanged, as "no model" does with no prefix; a thrown
// exception is turned into an error that begins with the name given to guarded.
TEST(Guarded, AnExceptionBecomesAnErrorNamingWhatFailed) {
  struct Case {
    const char* what;
    std::function<Status()> body;
    std::string error;  // "" for success
  } cases[] = {
      {"success", [] { return Status::success(); }, ""},
      {"an error of its own", [] { return Status(BackendError::other("no model")); }, "no model"},
      {"out of memory", []() -> Status { throw std::bad_alloc(); }, "the export failed unexpectedly: not enough memory"},
      {"a library's exception", []() -> Status { throw std::out_of_range("vector::_M_range_check"); },
       "the export failed unexpectedly: vector::_M_range_check"},
      {"something else thrown", []() -> Status { throw 42; }, "the export failed unexpectedly: an unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A thrown int has no what() to quote, so that row must end in "the export failed
    // unexpectedly: an unknown exception".
    Status done = guarded("the export", c.body);
    EXPECT_EQ(done.ok(), c.error.empty());
    if (!done) {
      EXPECT_EQ(done.error().to_string(), c.error);
    }
  }
}

TEST(RunGuarded, AThreadThatThrowsEndsAloneAndSaysWhy) {
  ::testing::internal::CaptureStderr();
  // An exception leaving a thread's function would call std::terminate and end the whole test
  // program. The join ensures the line is written before stderr is read.
  std::thread([] { run_guarded("a job worker", [] { throw std::runtime_error("broken"); }); }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "movelta: a job worker failed unexpectedly: broken\n");
}

}  // namespace
}  // namespace movelta
