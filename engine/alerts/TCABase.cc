/*
 * Raises and clears one alarm by sustain counts: with highSustain 3, the third high reading with
 * no low one between raises it, since each crossing zeroes the opposite count.
 */
#include "engine/alerts/TCABase.h"

void CXTCABase::OnHighCrossing(uint64_t time) {
  if (!alarm && ++highCount >= highSustain) {
    reported = 0;
    transitionTime = time;
    alarm = 1;
    cleared = 0;
  }
  lowCount = 0;
}

void CXTCABase::OnLowCrossing(uint64_t time) {
  if (alarm && !cleared && ++lowCount >= lowSustain) {
    reported = 0;
    transitionTime = time;
    alarm = 0;
    cleared = 1;
  }
  highCount = 0;
}

void CXTCABase::ResetCounts() {
  highCount = 0;
  lowCount = 0;
  reported = 0;
}
