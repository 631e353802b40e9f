#pragma once
// Socket readiness for the threads that own sockets. Each network thread
// owns one selector and receives every ready socket as a callback inside
// Wait, on its own thread. The interface keeps the event values of epoll;
// SelectBasedSelector keeps its historical name but runs on epoll (select()
// cannot watch descriptors of 1024 and above, and a worker holds thousands).
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OS {

enum : uint32_t {
  kEventIn = 1,             // readable
  kEventOut = 4,            // writable; also reports a failed connect
  kEventError = 8,          // never produced by SelectBasedSelector
  kEventConnHup = 16,       // never produced by SelectBasedSelector
  kEventConnClosed = 0x2000,  // the peer closed the connection
};

class ISelectorEventHandler {
 public:
  virtual ~ISelectorEventHandler() = default;
  // now: wall-clock seconds since 1970, read once per wait cycle.
  virtual void OnSocketEvent(int fd, uint32_t events, int64_t now) = 0;
};

class ISelector {
 public:
  virtual ~ISelector() = default;
  // Adds the bits to the descriptor's registration (registering it when
  // unknown). False when the descriptor cannot be watched.
  virtual bool Add(int fd, uint32_t events) = 0;
  // Replaces the registration (registering it when unknown).
  virtual bool Modify(int fd, uint32_t events) = 0;
  // Forgets the descriptor; an unknown one is no error.
  virtual bool Remove(int fd) = 0;
  // Releases the native poll object.
  virtual void Close() = 0;
  // One wait cycle of at most timeout_ms; calls the handler per event.
  virtual void Wait(ISelectorEventHandler* handler, int timeout_ms) = 0;
  // The native poll descriptor, -1 when there is none.
  virtual int NativeHandle() const = 0;
};

// Events delivered by one cycle, per registration:
// - 0x2000 to descriptors watched for 0x2000 without bit 1, when the peer
//   closed (FIN, reset, hang-up); in every cycle until the registration
//   changes. Data from the peer does not wake such a descriptor.
// - 1 to descriptors registered with bit 1 when readable, a peer close,
//   hang-up or error included (the owner's read then returns 0 or fails).
// - 4 to descriptors registered with bit 4 when writable or on an error;
//   an error with a pending SO_ERROR is logged as a failed connect first and
//   kept for the owner's ReadSocketError.
// Within a cycle all 0x2000 callbacks come first, then 1, then 4. A
// registration of 0 stays known but leaves the kernel set, so a dead socket
// parked there cannot spin the loop. Events still due in a cycle for a
// descriptor that a callback removed (or removed and registered again) are
// dropped. Registrations persist in the kernel between cycles.
class SelectBasedSelector final : public ISelector {
 public:
  SelectBasedSelector();
  ~SelectBasedSelector() override;
  SelectBasedSelector(const SelectBasedSelector&) = delete;
  SelectBasedSelector& operator=(const SelectBasedSelector&) = delete;

  bool Add(int fd, uint32_t events) override;
  bool Modify(int fd, uint32_t events) override;
  bool Remove(int fd) override;
  void Close() override;
  void Wait(ISelectorEventHandler* handler, int timeout_ms) override;
  int NativeHandle() const override { return epoll_fd_; }

  // The registration of fd (0 when unknown); for tests and diagnostics.
  uint32_t RegisteredEvents(int fd) const;

 private:
  struct Entry {
    uint32_t events = 0;       // the registration as given
    uint32_t generation = 0;   // bumped by every new registration
    bool registered = false;
    bool in_kernel = false;
  };
  static constexpr int kMaxEventsPerCycle = 1024;

  bool Apply(int fd, Entry& entry, uint32_t events);
  // The registration still current for an event of this cycle, or null.
  Entry* Current(uint64_t data);
  void CountBits(uint32_t events, int delta);

  int epoll_fd_ = -1;
  std::vector<Entry> entries_;  // indexed by descriptor
  size_t read_count_ = 0;
  size_t write_count_ = 0;
  size_t disconnect_count_ = 0;
  epoll_event ready_[kMaxEventsPerCycle];
};

}  // namespace OS

// A new, empty selector owned by the caller.
OS::SelectBasedSelector* CreateSelectBasedSelector();
