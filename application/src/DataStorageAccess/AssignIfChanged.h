// The rule of every property writer of the drive records: an equal value changes nothing and
// announces nothing.
#pragma once

// Stores `value` and returns true when it differs from `member`.
template <typename T>
bool assignIfChanged(T& member, const T& value) {
  if (member == value) return false;
  member = value;
  return true;
}
