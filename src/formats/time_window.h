#pragma once
// Where a time lies against a window [first, last], both ends included,
// when the two may count in different timescales.
#include <cstdint>

// -1 before first, 1 after last, 0 inside. Equal timescales compare the raw
// values; otherwise all three go to 90 kHz first (exact for 90000 and 1000)
// and compare as signed numbers.
int CompareToTimeWindow(uint64_t t, uint32_t t_timescale, uint64_t first, uint64_t last, uint32_t window_timescale);
