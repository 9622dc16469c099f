/*
 * Keeps the running figures of a series of downloads and puts sizes into words. DownloadTally
 * moves through its list by measured and finished calls, while TransferRate derives speed and time
 * left from the oldest and newest samples it holds.
 */
#include "backend/provisioning/download_progress.h"

#include <algorithm>
#include <cmath>

namespace movelta {

DownloadTally::DownloadTally(std::vector<std::uint64_t> listed_sizes) : listed_(std::move(listed_sizes)) {}

void DownloadTally::measured(std::uint64_t bytes) {
  if (current_ < listed_.size()) current_bytes_ = bytes;
}

void DownloadTally::finished(std::uint64_t bytes) {
  // Once the list is used up, further calls change nothing, which keeps done and total equal.
  if (current_ >= listed_.size()) return;
  finished_bytes_ += bytes;
  current_bytes_ = 0;
  ++current_;
}

std::uint64_t DownloadTally::total() const {
  std::uint64_t total = finished_bytes_;
  for (std::size_t i = current_; i < listed_.size(); ++i) {
    // With listed sizes 100 and 50, measuring 120 bytes of the first gives 120 + 50 = 170.
    total += i == current_ ? std::max(listed_[i], current_bytes_) : listed_[i];
  }
  return total;
}

void TransferRate::sample(Clock::time_point at, std::uint64_t bytes_done) {
  // Clearing here also keeps the unsigned subtraction in rate() from wrapping round.
  if (!samples_.empty() && (bytes_done < samples_.back().bytes || at < samples_.back().at)) samples_.clear();
  samples_.push_back({at, bytes_done});
  while (samples_.size() > 2 && samples_[1].at <= at - window_) samples_.pop_front();
}

std::optional<double> TransferRate::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const double span = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
  // Two samples may carry the same instant; this avoids dividing by zero.
  if (!(span > 0)) return std::nullopt;
  return static_cast<double>(samples_.back().bytes - samples_.front().bytes) / span;
}

std::optional<std::uint64_t> TransferRate::bytes_per_second() const {
  auto r = rate();
  if (!r) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(*r));
}

std::optional<std::uint64_t> TransferRate::seconds_left(std::uint64_t remaining) const {
  auto r = rate();
  if (!r || !(*r > 0)) return std::nullopt;
  // 1000 bytes at 300 per second take 3.33 seconds, given as 4.
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(remaining) / *r));
}

std::string byte_size_text(std::uint64_t bytes) {
  // Rounded within a unit; what would round to 1000 of it goes to the next.
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < 999'500) return std::to_string((bytes + 500) / 1000) + " kB";
  if (bytes < 999'500'000) return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
  // Counted in tenths, rounded to nearest: 9,960,000,000 bytes make 100 tenths, "10.0 GB".
  const std::uint64_t tenths = (bytes + 50'000'000) / 100'000'000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

}  // namespace movelta
