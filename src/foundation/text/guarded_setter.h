#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/collation.h"

namespace brn {

// The frame of the setters whose value may not change while their owner is
// active (an engine that is open, a component that is connected): a value
// that counts as the same changes nothing; otherwise check (which raises
// while the change is refused) runs first, then the value is stored. Each
// answers whether the value was stored.

// same(field, value) tells whether the value counts as the one held.
template <typename T, typename Same, typename Check>
bool SetGuardedUnless(T& field, const T& value, Same&& same, Check&& check) {
  if (same(field, value)) return false;
  check();
  field = value;
  return true;
}

template <typename T, typename Check>
bool SetGuarded(T& field, const T& value, Check&& check) {
  return SetGuardedUnless(
      field, value, [](const T& held, const T& given) { return held == given; }, check);
}

// Names compared ignoring case.
template <typename Check>
bool SetGuardedText(std::string& field, const std::string& value, Check&& check) {
  return SetGuardedUnless(field, value, &TextEqualsIgnoreCase, check);
}

// The value as given is compared; it is stored raised to minimum.
template <typename Check>
bool SetGuardedAtLeast(int32_t& field, int32_t value, int32_t minimum, Check&& check) {
  if (field == value) return false;
  check();
  field = value < minimum ? minimum : value;
  return true;
}

}  // namespace brn
