// Test programs run side by side and each starts servers on ports it drew
// itself; two of them drawing the same port made a server fail to bind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(FreeTcpPort, NoTwoTestProcessesGetTheSamePort) {
  // 300 ports each out of 12,000: drawn at random alone, the two sets
  // would share about seven.
  constexpr int kPorts = 300;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    close(ready[1]);
    std::vector<int> ports;
    for (int i = 0; i < kPorts; ++i) ports.push_back(test::FreeTcpPort());
    // Keep the claims until the parent has drawn its own.
    (void)!write(fds[1], ports.data(), ports.size() * sizeof(int));
    close(fds[1]);
    char byte;
    (void)!read(ready[0], &byte, 1);
    _exit(0);
  }
  close(fds[1]);
  close(ready[0]);
  std::vector<int> theirs(kPorts);
  size_t got = 0;
  while (got < theirs.size() * sizeof(int)) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(theirs.data()) + got, theirs.size() * sizeof(int) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  ASSERT_EQ(got, theirs.size() * sizeof(int));
  std::set<int> mine;
  for (int i = 0; i < kPorts; ++i) mine.insert(test::FreeTcpPort());
  close(ready[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(mine.size(), static_cast<size_t>(kPorts)) << "a port was handed out twice in one process";
  const auto shared = std::count_if(theirs.begin(), theirs.end(), [&](int port) { return mine.count(port) != 0; });
  EXPECT_EQ(shared, 0);
}

}  // namespace
