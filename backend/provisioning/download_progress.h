// The figures of the install's downloads as they go: bytes done of bytes in
// all, the rate, and the time left at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace movelta {

// The bytes of a run of downloads, file after file, each with the size its
// host lists. A file counts its listed size until it is whole, then its own;
// one that grows past its listed size counts what it has so far. So the
// total changes only towards the truth, the bytes done never pass it, and
// the two meet when the last file is whole.
class DownloadTally {
 public:
  explicit DownloadTally(std::vector<std::uint64_t> listed_sizes);

  // The file being downloaded has this many bytes so far.
  void measured(std::uint64_t bytes);
  // The file being downloaded is whole, with this many bytes; the next one
  // is the file being downloaded.
  void finished(std::uint64_t bytes);

  std::uint64_t done() const { return finished_bytes_ + current_bytes_; }
  std::uint64_t total() const;

 private:
  std::vector<std::uint64_t> listed_;
  std::size_t current_ = 0;
  std::uint64_t finished_bytes_ = 0;
  std::uint64_t current_bytes_ = 0;
};

// The rate of a transfer over the last few seconds, from samples of the
// bytes it has done, and the time left at that rate. Bytes that fall back
// (a download begun anew) start the measurement over.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TransferRate(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}

  void sample(Clock::time_point at, std::uint64_t bytes_done);
  // Bytes per second over the window (from the newest sample at or before
  // its start); none until two samples lie apart in time.
  std::optional<std::uint64_t> bytes_per_second() const;
  // Whole seconds, rounded up, to do `remaining` bytes at that rate; none
  // without a rate or at a standstill.
  std::optional<std::uint64_t> seconds_left(std::uint64_t remaining) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  std::optional<double> rate() const;

  Clock::duration window_;
  std::deque<Sample> samples_;
};

// A size in the decimal units model hosts list sizes in, written alike in
// every locale: "10.0 GB", "512 MB", "6 kB", "190 bytes".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace movelta
