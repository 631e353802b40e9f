#include "formats/time_window.h"

#include "formats/mpeg2ts_mux.h"

int CompareToTimeWindow(uint64_t t, uint32_t t_timescale, uint64_t first, uint64_t last, uint32_t window_timescale) {
  if (t_timescale == window_timescale) {
    if (t < first) return -1;
    return t > last ? 1 : 0;
  }
  const int64_t time = static_cast<int64_t>(Mpeg2tsMux::ToTicks90k(t, t_timescale));
  const int64_t begin = static_cast<int64_t>(Mpeg2tsMux::ToTicks90k(first, window_timescale));
  const int64_t end = static_cast<int64_t>(Mpeg2tsMux::ToTicks90k(last, window_timescale));
  if (time < begin) return -1;
  return time > end ? 1 : 0;
}
