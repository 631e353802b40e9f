#pragma once
// Whole numbers from doubles that came from outside (AMF0 numbers, JSON
// settings, numeric text). Converting a NaN, an infinity or a value beyond
// the target's range to an integer is undefined, so every such number is
// checked here first and then clamped or refused.
#include <cmath>
#include <cstdint>
#include <limits>

namespace Utils {

// True when the whole part of a finite value fits Int, whose conversion is
// then defined. The type's bounds are powers of two, exact as doubles.
template <typename Int>
bool FitsInteger(double value) {
  if (!std::isfinite(value)) return false;
  const double top = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  const double bottom = std::numeric_limits<Int>::is_signed ? -top : 0.0;
  return value < top && value > bottom - 1.0;
}

// The whole part of value when it is finite and within [min, max]; false
// (out untouched) otherwise.
template <typename Int>
bool DoubleToInteger(double value, Int min, Int max, Int& out) {
  if (!FitsInteger<Int>(value)) return false;
  const Int whole = static_cast<Int>(value);
  if (whole < min || whole > max) return false;
  out = whole;
  return true;
}

// The whole part of value held within [min, max]; NaN gives nan_value.
template <typename Int>
Int ClampDoubleToInteger(double value, Int min, Int max, Int nan_value) {
  if (std::isnan(value)) return nan_value;
  if (!FitsInteger<Int>(value)) return value > 0 ? max : min;
  const Int whole = static_cast<Int>(value);
  if (whole < min) return min;
  if (whole > max) return max;
  return whole;
}

// Bit rates and other counts: NaN and negative values give 0, values past
// the top give the largest u64.
inline uint64_t ClampToUnsigned(double value) {
  return ClampDoubleToInteger<uint64_t>(value, 0, std::numeric_limits<uint64_t>::max(), 0);
}

}  // namespace Utils
