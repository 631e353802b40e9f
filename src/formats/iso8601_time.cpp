#include "formats/iso8601_time.h"

#include <cstdio>
#include <ostream>

void WriteIso8601Time(std::ostream& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  char text[48];
  const int length = std::snprintf(text, sizeof(text), "%d-%02u-%02uT%02d:%02d:%02lld.%03lldZ",
                                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                   static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                                   static_cast<int>(clock.minutes().count()),
                                   static_cast<long long>(clock.seconds().count()),
                                   static_cast<long long>(clock.subseconds().count()));
  if (length > 0) out.write(text, length);
}
