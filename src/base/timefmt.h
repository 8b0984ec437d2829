// Wall-clock instants with their UTC offset, read and written as RFC 3339.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::base {

class Time {
 public:
  // The default Time is the zero instant, 0001-01-01T00:00:00Z; IsZero tells
  // it apart from every real timestamp (the Unix epoch included).
  Time() = default;
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds = 0);
  static Time Now();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixNanos() const { return sec_ * 1000000000 + nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }

  // FormatRFC3339Nano writes the instant in its own offset ("Z" for UTC) with
  // the fractional seconds' trailing zeros dropped.
  std::string FormatRFC3339Nano() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// ParseRFC3339 reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" with up
// to nanosecond precision.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace zel::base
