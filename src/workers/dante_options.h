#pragma once
// The options every tarvex_dante instance gets, player or sender: its id,
// its Dante name, the log level, the scenario's parameters, and one UDP
// port per port role the parameters leave open, taken from the process-wide
// allocator over min_dante_port..max_dante_port.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class DantePortAllocator {
 public:
  // A fresh allocator (tests); the process uses Instance.
  DantePortAllocator();
  DantePortAllocator(const DantePortAllocator&) = delete;
  DantePortAllocator& operator=(const DantePortAllocator&) = delete;

  static DantePortAllocator& Instance();

  // Up to n free ports of the configured range, in the order found. The
  // scan is next-fit: it resumes after the previous allocation and wraps
  // to the minimum once, so released ports come back only after the range
  // has been walked through. A short list stays reserved like a full one.
  std::vector<uint16_t> Allocate(size_t n);
  // The same over [min_port, max_port], both included.
  std::vector<uint16_t> Allocate(size_t n, uint16_t min_port, uint16_t max_port);
  // Marks the ports free; the cursor stays.
  void Release(const std::vector<uint16_t>& ports);

 private:
  static constexpr uint64_t kBytes = 8192;  // one bit per port, 65536 ports

  std::mutex mutex_;
  uint8_t bitmap_[kBytes];
  uint64_t cursor_byte_ = kBytes;  // kBytes: start at the range minimum
  uint64_t cursor_bit_ = 0;
};

// The port roles, in the order their options are written; "audiobase"
// holds a run of 256 ports and "conmonchannel" one of 10 (only the run's
// first port is passed on, the rest stay reserved for the instance).
const std::vector<std::string>& DantePortRoles();

// Appends to argv, one element per option and never joined, so a blank or
// a "-" inside a panel value cannot become an option of its own:
// "-id=<id>", "-n=0x<name in hex>", "-tarvex-logging=<level>", then each
// parameter in name order as "-<name>=<value>" ("i" with a value in hex),
// then "-<role>=<port>" for each role no parameter names. ports receives
// what was allocated (untouched when every role is given); the owner
// releases them when it goes, also after a false result. False, with
// "unable to auto assign %d dante ports" logged, when the range could not
// give every port needed. allocator: null is the process's.
bool BuildDanteOptions(std::vector<std::string>& argv, int32_t id, const std::string& name,
                       const std::map<std::string, std::string>& params, std::vector<uint16_t>& ports,
                       DantePortAllocator* allocator = nullptr);
