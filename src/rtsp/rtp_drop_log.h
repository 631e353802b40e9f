#pragma once
// A count of what the network sent and a receiver dropped (datagrams from
// another sender, packets too large or malformed, frames past their
// bound), logged as one line for the first drop and then at most one line
// per interval naming how many came since: a flood of them costs no more
// log than a trickle. One thread uses it.
#include <cstdint>
#include <string>

class RtpDropLog {
 public:
  static constexpr int64_t kIntervalMs = 10000;

  // Counts one drop at now (milliseconds). True when a line is due; since
  // is then the number of drops it reports, this one included.
  bool Count(int64_t now, uint64_t& since);
  // The same at the wall clock's now.
  bool Count(uint64_t& since);
  uint64_t Total() const { return total_; }
  // "(N dropped since the last line, M in all)", the end of every drop line.
  std::string Tally(uint64_t since) const;

 private:
  uint64_t total_ = 0;
  uint64_t unreported_ = 0;
  int64_t lastLine_ = 0;
  bool logged_ = false;
};
