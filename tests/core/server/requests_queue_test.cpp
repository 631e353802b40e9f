// The bounded hand-off queues.
#include "core/server/requests_queue.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/server/server.h"
#include "server_test_support.h"

namespace {

struct SocketRecord {
  int socket = -1;
  std::string app;
};

struct Request {
  std::string key;
  bool IsEmpty() const { return key.empty(); }
};

TEST(RequestsQueueTest, AcceptedClientsQueueHoldsWorkerThreadsTimes2000) {
  ASSERT_TRUE(test::LoadSettings("worker_threads = 2\n"));
  Server server;
  AcceptedClientsQueue& queue = server.GetAcceptedClientsQueue();
  EXPECT_EQ(queue.Capacity(), 4000u);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(queue.Push(100 + i, i % 2 == 1)) << i;
  EXPECT_FALSE(queue.Push(9999, false)) << "the 4001st push";
  const AcceptedClient first = queue.Pop();
  EXPECT_EQ(first.socket, 100);
  EXPECT_FALSE(first.tls);
  const AcceptedClient second = queue.Pop();
  EXPECT_EQ(second.socket, 101);
  EXPECT_TRUE(second.tls);
  EXPECT_TRUE(queue.Push(9999, false)) << "room again";
  // Drain so that the server's shutdown drain closes nothing real.
  while (queue.Pop().socket >= 0) {
  }
}

TEST(RequestsQueueTest, EmptyItemsAreRefused) {
  AcceptedClientsQueue accepted(10);
  EXPECT_FALSE(accepted.Push(0, false)) << "descriptor 0 is never a client";
  EXPECT_FALSE(accepted.Push(-1, true));
  EXPECT_EQ(accepted.Size(), 0u);

  RequestsQueue<SocketRecord> records(10);
  EXPECT_TRUE(records.Push(SocketRecord{0, "live"})) << "a record queue takes socket 0";
  EXPECT_FALSE(records.Push(SocketRecord{-1, "live"}));

  RequestsQueue<std::shared_ptr<Request>> requests(10);
  EXPECT_FALSE(requests.Push(nullptr));
  EXPECT_FALSE(requests.Push(std::make_shared<Request>())) << "a request without keys";
  EXPECT_TRUE(requests.Push(std::make_shared<Request>(Request{"a"})));
}

TEST(RequestsQueueTest, PopOfAnEmptyQueueGivesTheEmptyItem) {
  AcceptedClientsQueue accepted(4);
  const AcceptedClient none = accepted.Pop();
  EXPECT_EQ(none.socket, -1);
  EXPECT_FALSE(none.tls);
  RequestsQueue<std::shared_ptr<Request>> requests(4);
  EXPECT_EQ(requests.Pop(), nullptr);
  RequestsQueue<SocketRecord> records(4);
  EXPECT_EQ(records.Pop().socket, -1);
}

TEST(RequestsQueueTest, GatedQueueRefusesWhileNotAccepting) {
  GatedRequestsQueue<std::shared_ptr<Request>> thumbnails(QueueCapacity(2, 200));
  EXPECT_EQ(thumbnails.Capacity(), 400u);
  EXPECT_FALSE(thumbnails.Push(std::make_shared<Request>(Request{"x"}))) << "closed, even though empty";
  thumbnails.SetAccepting(true);
  EXPECT_TRUE(thumbnails.Push(std::make_shared<Request>(Request{"x"})));
  thumbnails.SetAccepting(false);
  EXPECT_FALSE(thumbnails.Push(std::make_shared<Request>(Request{"y"})));
  EXPECT_EQ(thumbnails.Pop()->key, "x");
}

TEST(RequestsQueueTest, CapacityProductsDoNotWrap) {
  EXPECT_EQ(QueueCapacity(2147483647, 2000), 4294967294000u);
  EXPECT_EQ(QueueCapacity(-1, 2000), 0u);
  EXPECT_EQ(QueueCapacity(3, 0), 0u);
  RequestsQueue<SocketRecord> none(QueueCapacity(0, 2000));
  EXPECT_FALSE(none.Push(SocketRecord{3, ""}));
}

TEST(RequestsQueueTest, ConcurrentProducersAndConsumerLoseNothing) {
  AcceptedClientsQueue queue(100000);
  constexpr int kPerProducer = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.Push(1 + p * kPerProducer + i, p == 1));
    });
  }
  std::vector<int> seen(3 * kPerProducer + 1, 0);
  int popped = 0;
  while (popped < 3 * kPerProducer) {
    const AcceptedClient client = queue.Pop();
    if (client.socket < 1) {
      std::this_thread::yield();
      continue;
    }
    ++seen[client.socket];
    EXPECT_EQ(client.tls, (client.socket - 1) / kPerProducer == 1);
    ++popped;
  }
  for (std::thread& producer : producers) producer.join();
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_EQ(queue.Pop().socket, -1);
}

// Lanes: pushes go to the open lanes in turn, each wake descriptor is
// written when its lane goes from empty to not empty, a closed lane's
// clients and pushes with no lane open reach the common lane, and the
// capacity bounds all lanes together.
TEST(RequestsQueueTest, AcceptedClientsAreDealtToLanesInTurn) {
  AcceptedClientsQueue queue(6);
  const int wake[2] = {eventfd(0, EFD_NONBLOCK), eventfd(0, EFD_NONBLOCK)};
  ASSERT_GE(wake[0], 0);
  ASSERT_GE(wake[1], 0);
  auto woken = [](int fd) {
    uint64_t count = 0;
    return read(fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count)) ? count : 0;
  };
  ASSERT_TRUE(queue.Push(5, false)) << "no lane open yet: common lane";
  const int a = queue.OpenLane(wake[0]);
  const int b = queue.OpenLane(wake[1]);
  EXPECT_EQ(queue.OpenLaneCount(), 2u);
  for (int socket = 10; socket < 16; ++socket) {
    if (socket < 15) {
      ASSERT_TRUE(queue.Push(socket, socket == 11)) << socket;
    } else {
      EXPECT_FALSE(queue.Push(socket, false)) << "6 queued over all lanes";
    }
  }
  EXPECT_EQ(woken(wake[0]), 1u) << "one wake-up per empty-to-busy change";
  EXPECT_EQ(woken(wake[1]), 1u);
  // What each owner would take: its own three and the common one.
  EXPECT_EQ(queue.WaitingFor(a), 4u);
  EXPECT_EQ(queue.WaitingFor(b), 3u);
  EXPECT_EQ(queue.WaitingFor(-1), 1u);
  // Own lane first, in order, then the common one.
  EXPECT_EQ(queue.Pop(a).socket, 10);
  EXPECT_EQ(queue.Pop(a).socket, 12);
  EXPECT_EQ(queue.Pop(a).socket, 14);
  EXPECT_EQ(queue.Pop(a).socket, 5);
  EXPECT_EQ(queue.Pop(a).socket, -1) << "never another worker's lane";
  const AcceptedClient first_b = queue.Pop(b);
  EXPECT_EQ(first_b.socket, 11);
  EXPECT_TRUE(first_b.tls);
  queue.CloseLane(b);
  EXPECT_EQ(queue.OpenLaneCount(), 1u);
  EXPECT_EQ(queue.Pop(a).socket, 13) << "a closed lane's clients are anyone's";
  EXPECT_TRUE(queue.Push(20, false));
  EXPECT_TRUE(queue.Push(21, false));
  EXPECT_EQ(woken(wake[1]), 0u) << "a closed lane is not woken";
  EXPECT_EQ(queue.Pop(a).socket, 20);
  EXPECT_EQ(queue.Pop().socket, 21) << "the drain takes from the lanes";
  EXPECT_EQ(queue.Size(), 0u);
  close(wake[0]);
  close(wake[1]);
}

}  // namespace

// An idle consumer sleeps in WaitForItem: what ends the sleep, each with a
// timeout far beyond the test's bound, so a missing wake fails it.
TEST(RequestsQueueTest, WaitForItemEndsOnAPushOrAWakeWithItsStopSet) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool push;  // else: the stop flag set, then WakeWaiters
  };
  for (const Case& c : {Case{"push", true}, Case{"stop and wake", false}}) {
    RequestsQueue<std::shared_ptr<Request>> queue(4);
    std::atomic<bool> stop{false};
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      if (c.push) {
        EXPECT_TRUE(queue.Push(std::make_shared<Request>(Request{"a"})));
      } else {
        stop.store(true);
        queue.WakeWaiters();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(queue.WaitForItem(60s, [&] { return stop.load(); })) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    other.join();
  }

  RequestsQueue<std::shared_ptr<Request>> queue(4);
  EXPECT_FALSE(queue.WaitForItem(5ms)) << "nothing came: the timeout ends it";
  queue.WakeWaiters();  // a wake with nobody asleep and no stop is not kept
  EXPECT_FALSE(queue.WaitForItem(5ms));
  ASSERT_TRUE(queue.Push(std::make_shared<Request>(Request{"b"})));
  EXPECT_TRUE(queue.WaitForItem(60s)) << "an item already queued: no sleep";
  EXPECT_TRUE(queue.WaitForItem(60s)) << "it stays until popped";
  EXPECT_EQ(queue.Pop()->key, "b");
}
