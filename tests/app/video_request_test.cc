#include "app/video_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace movelta {
namespace {

std::string shown(const RangeRequest& r) {
  switch (r.kind) {
    case RangeRequest::Whole:
      return "whole";
    case RangeRequest::Unsatisfiable:
      return "unsatisfiable";
    case RangeRequest::Slice:
      return std::to_string(r.first) + "-" + std::to_string(r.last);
  }
  return "?";
}

TEST(VideoRequest, WhatARangeHeaderAsksOfAFile) {
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    std::string asked;
  } cases[] = {
      // What WebKit's media player sends: from the start, then from where a seek lands.
      {"bytes=0-", 1000, "0-999"},
      {"bytes=12345-", 20000, "12345-19999"},
      {"bytes=500-999", 1000, "500-999"},
      {"bytes=0-0", 1000, "0-0"},
      {"bytes=-1", 1000, "999-999"},
      {"bytes=-5000", 1000, "0-999"},       // a suffix longer than the file is all of it
      {"bytes=900-5000", 1000, "900-999"},  // cut to the file
      {"Bytes=0-9", 1000, "0-9"},           // the unit in any case
      {" bytes=0-9 ", 1000, "0-9"},
      {"bytes= 0-9", 1000, "0-9"},
      {"bytes=0-9,", 1000, "0-9"},  // empty list elements count for nothing
      {"bytes=,, 0-9 ,", 1000, "0-9"},
      {"bytes=0-18446744073709551615", 1000, "0-999"},  // the largest 64-bit number
      {"bytes=0-99999999999999999999999", 1000, "0-999"},
      {"bytes=-99999999999999999999999", 1000, "0-999"},
      {"bytes=9223372036854775806-", 9223372036854775807, "9223372036854775806-9223372036854775806"},
      // Nothing of the file: 416.
      {"bytes=1000-", 1000, "unsatisfiable"},
      {"bytes=1000-2000", 1000, "unsatisfiable"},
      {"bytes=18446744073709551615-", 1000, "unsatisfiable"},
      {"bytes=18446744073709551615-18446744073709551615", 1000, "unsatisfiable"},
      {"bytes=18446744073709551616-", 1000, "unsatisfiable"},  // one past what 64 bits hold
      {"bytes=99999999999999999999999-", 1000, "unsatisfiable"},
      {"bytes=-0", 1000, "unsatisfiable"},
      {"bytes=0-", 0, "unsatisfiable"},  // an empty file has no byte to send
      {"bytes=-5", 0, "unsatisfiable"},
      // Not a range set: ignored, the whole file.
      {std::nullopt, 1000, "whole"},
      {"", 1000, "whole"},
      {"bytes=", 1000, "whole"},
      {"bytes=,", 1000, "whole"},
      {"bytes=-", 1000, "whole"},
      {"bytes=5-3", 1000, "whole"},       // an end before the start
      {"bytes=\v-1\v-1", 1000, "whole"},  // libsoup reads it as -1 to -1
      {"bytes=\v0-9", 1000, "whole"},     // only spaces and tabs are white space
      {"bytes=0--1", 1000, "whole"},
      {"bytes=--5", 1000, "whole"},
      {"bytes=-5-", 1000, "whole"},
      {"bytes=1-2-3", 1000, "whole"},
      {"bytes=5", 1000, "whole"},
      {"bytes=+5-", 1000, "whole"},
      {"bytes=0x10-", 1000, "whole"},
      {"bytes=0-1e3", 1000, "whole"},
      {"bytes=0 -9", 1000, "whole"},
      {"bytes=0- 9", 1000, "whole"},
      {std::string("bytes=0-9\0", 10), 1000, "whole"},
      {"bytes 0-9", 1000, "whole"},
      {"bytes =0-9", 1000, "whole"},
      {"items=0-9", 1000, "whole"},               // a unit the server does not serve
      {"bytes=0-9, bytes=20-29", 1000, "whole"},  // two Range lines, joined
      // Several ranges: answered whole, overlapping or not.
      {"bytes=0-1,5-6", 1000, "whole"},
      {"bytes=0-5,1-2", 1000, "whole"},
      {"bytes=2000-,3000-", 1000, "whole"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(shown(requested_range(header, c.size)), c.asked)
        << (c.header ? ::testing::PrintToString(*c.header) : "no header") << " of " << c.size << " bytes";
  }
}

TEST(VideoRequest, TheJobARequestPathNames) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path;
    std::optional<std::string> job;
  } cases[] = {
      {"/" + token + "/jobs/job_1/video", "job_1"},
      {"/" + token + "/jobs/a b/video", "a b"},
      {"/" + token + "/jobs//video", std::nullopt},
      {"/" + token + "/jobs/job_1/video/", std::nullopt},
      {"/" + token + "/jobs/job_1", std::nullopt},
      {"/" + token + "/jobs/job_1/../../x/video", std::nullopt},
      {"/" + token + "/job/job_1/video", std::nullopt},
      {"/" + token.substr(1) + "0/jobs/job_1/video", std::nullopt},  // another token
      {"/" + token + "0/jobs/job_1/video", std::nullopt},            // a longer one
      {"/" + token.substr(0, 31) + "/jobs/job_1/video", std::nullopt},
      {token + "/jobs/job_1/video", std::nullopt},
      {"//" + token + "/jobs/job_1/video", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(requested_job(c.path, token), c.job) << c.path;
}

}  // namespace
}  // namespace movelta
