#include "backend/core/dynamic_library.h"

#include <gtest/gtest.h>

#include <string_view>

namespace movelta {
namespace {

// libcurl 4 is on every system the program builds on (its headers are
// needed for that), under the same name on Linux and macOS.
TEST(DynamicLibrary, AFunctionOfALoadedLibraryIsCalledThroughItsPointer) {
  DynamicLibrary lib;
  std::string error;
  ASSERT_TRUE(lib.open(library_file("libcurl", 4), error)) << error;
  const char* (*version)() = nullptr;
  ASSERT_TRUE(lib.bind(version, "curl_version", error)) << error;
  EXPECT_TRUE(std::string_view(version()).starts_with("libcurl/")) << version();
}

TEST(DynamicLibrary, WhatIsMissingIsNamed) {
  std::string error;
  DynamicLibrary absent;
  EXPECT_FALSE(absent.open(library_file("libmovelta-no-such-library", 1), error));
  EXPECT_NE(error.find("libmovelta-no-such-library"), std::string::npos) << error;

  DynamicLibrary lib;
  ASSERT_TRUE(lib.open(library_file("libcurl", 4), error)) << error;
  void (*missing)() = reinterpret_cast<void (*)()>(1);
  EXPECT_FALSE(lib.bind(missing, "movelta_no_such_function", error));
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(error.find("movelta_no_such_function"), std::string::npos) << error;

  // A library that did not open binds nothing.
  EXPECT_FALSE(absent.bind(missing, "curl_version", error));
}

}  // namespace
}  // namespace movelta
