#include "core/base/thread_snapshot.h"

#include <mutex>
#include <vector>

namespace snapshot_detail {
namespace {

// Numbers are reused so that the slot arrays stay as small as the number
// of threads alive at once, however many threads come and go.
std::mutex g_numbers_lock;
std::vector<int> g_free_numbers;
int g_next_number = 0;

int TakeNumber() {
  std::lock_guard<std::mutex> lock(g_numbers_lock);
  if (!g_free_numbers.empty()) {
    const int number = g_free_numbers.back();
    g_free_numbers.pop_back();
    return number;
  }
  return g_next_number++;
}

void ReturnNumber(int number) {
  std::lock_guard<std::mutex> lock(g_numbers_lock);
  g_free_numbers.push_back(number);
}

// -2: not taken yet; -1: the thread is ending (its number went back).
// Trivially destructible, so it may still be read by destructors of other
// thread-local objects that run after the keeper below.
thread_local int t_number = -2;

struct NumberKeeper {
  bool armed = false;
  ~NumberKeeper() {
    if (t_number >= 0) ReturnNumber(t_number);
    t_number = -1;
  }
};
thread_local NumberKeeper t_keeper;

}  // namespace

int ThisThreadSlot() {
  if (t_number == -2) {
    t_number = TakeNumber();
    // Writing to the keeper registers its destructor for this thread.
    t_keeper.armed = true;
  }
  return t_number;
}

}  // namespace snapshot_detail
