/*
 * Runs the channel, event and wait group with real threads. Most tests follow one pattern: start
 * threads that should block, sleep for kSettle to show that they do, then receive, close or set
 * and check who woke and with what result. Results come back through atomics, and each test joins
 * its threads before the locals they capture by reference go away. The remaining tests race a
 * wake-up against destruction, or count values under load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/chan.h"
#include "platform/sync/event.h"
#include "platform/sync/waitgroup.h"

namespace platform::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a blocked thread to have had every chance to run on a
// loaded 2-core machine; only used to show that something did NOT happen
// (for which there is no event to wait for), or to let a thread block
// before it is woken (the test holds whether or not it has).
constexpr auto kSettle = 50ms;

// Waits for cond, which another thread makes true, for 10 s at most.
bool Eventually(const std::function<bool()>& cond) {
  // The condition is tested before the deadline on each pass, so one that already holds returns
  // without sleeping, and one that turns true during the last sleep still counts.
  for (auto deadline = Clock::now() + 10s; !cond();) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ChanTest, BufferedSendBlocksOnlyWhenFull) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(3));
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent) << "third send went through a channel of capacity 2";
  EXPECT_EQ(ch.Size(), 2u);
  // Taking 1 brings the queue from 2 values to 1, which lets the blocked sender queue 3; the rest
  // then arrive as 2, 3.
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, UnbufferedSendReturnsOnlyAfterReceive) {
  Chan<int> ch(0);
  std::atomic<int> phase{0};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    phase = 1;
    EXPECT_TRUE(ch.Send(8));
    phase = 2;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(phase, 0) << "send returned with nobody receiving";
  EXPECT_EQ(ch.Recv(), 7);
  // The sender stores phase only after Send has returned, which can be later than Recv returning
  // here, so the value is polled for rather than checked once.
  EXPECT_TRUE(Eventually([&] { return phase >= 1; })) << "send did not return once received";
  std::this_thread::sleep_for(kSettle);
  // By now 8 may be queued, but its ticket is 2 while only one value has been taken, so the second
  // Send has to stay blocked.
  EXPECT_EQ(phase, 1) << "the second send returned with nobody receiving";
  EXPECT_EQ(ch.Recv(), 8);
  t.join();
  EXPECT_EQ(phase, 2);
}

TEST(ChanTest, UnbufferedHoldsOneSenderAtATime) {
  Chan<int> ch(0);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) senders.emplace_back([&, i] { EXPECT_TRUE(ch.Send(i)); });
  std::this_thread::sleep_for(kSettle);
  // With capacity 0 the queue limit is 1, and pending_ keeps the other three senders out until the
  // queued value has been taken.
  EXPECT_LE(ch.Size(), 1u);
  int sum = 0;
  // The order in which the senders get in is not fixed, so only the sum is compared. Recv can be
  // dereferenced unchecked because it yields nullopt only on a closed channel, and this one stays
  // open.
  for (int i = 0; i < 4; ++i) sum += *ch.Recv();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

TEST(ChanTest, CloseWakesEveryWaiterAndKeepsQueuedValues) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Chan<int> empty(1);
  Chan<int> unbuffered(0);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      EXPECT_FALSE(full.Send(2));
      ++woken;
    });
    ts.emplace_back([&] {
      EXPECT_EQ(empty.Recv(), std::nullopt);
      ++woken;
    });
  }
  ts.emplace_back([&] {
    EXPECT_FALSE(unbuffered.Send(3));
    ++woken;
  });
  std::this_thread::sleep_for(kSettle);
  // Seven threads are blocked here: three senders on the full channel, three receivers on the
  // empty one and one sender on the unbuffered one.
  EXPECT_EQ(woken, 0);
  full.Close();
  empty.Close();
  unbuffered.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 7);
  EXPECT_TRUE(full.Closed());
  EXPECT_EQ(full.Recv(), 1) << "a value queued before Close is still delivered";
  EXPECT_EQ(full.Recv(), std::nullopt);
  // The queue has room again after the drain, so this shows that closed_ alone refuses a send.
  EXPECT_FALSE(full.Send(4));
  EXPECT_EQ(unbuffered.TryRecv(), std::nullopt) << "a failed unbuffered send left its value";
}

TEST(ChanTest, RecvUntilWakesOnEventOrDeadline) {
  {
    Chan<int> ch(1);
    Event cancel;
    std::thread setter([&] {
      std::this_thread::sleep_for(kSettle);
      cancel.Set();
    });
    EXPECT_EQ(ch.RecvUntil(&cancel, std::nullopt), std::nullopt);
    EXPECT_TRUE(cancel.IsSet());
    setter.join();
    // An event set before the call returns at once.
    EXPECT_EQ(ch.RecvUntil(&cancel, std::nullopt), std::nullopt);
    // A queued value wins over a set event only when it is there already.
    ASSERT_TRUE(ch.Send(5));
    // RecvUntil looks at the event only while the queue is empty, so the set event plays no part
    // here.
    EXPECT_EQ(ch.RecvUntil(&cancel, std::nullopt), 5);
  }
  {
    Chan<int> ch(1);
    auto start = Clock::now();
    EXPECT_EQ(ch.RecvUntil(nullptr, start + 30ms), std::nullopt);
    // start is read before the call and the deadline is counted from it, so returning any earlier
    // would mean a wake-up was mistaken for the timeout.
    EXPECT_GE(Clock::now() - start, 30ms);
    Event never;
    EXPECT_EQ(ch.RecvUntil(&never, Clock::now() + 10ms), std::nullopt);
    EXPECT_FALSE(never.IsSet());
  }
  {
    Chan<int> ch(0);
    Event cancel;
    std::thread sender([&] { EXPECT_TRUE(ch.Send(9)); });
    // Either side may arrive first: the value is then already queued, or its push wakes the
    // receiver. The deadline only bounds a failing run.
    EXPECT_EQ(ch.RecvUntil(&cancel, Clock::now() + 10s), 9);
    sender.join();
  }
}

TEST(ChanTest, SendUntilGivesUpAndWithdrawsItsValue) {
  const struct {
    size_t capacity;
    bool by_event;
    Chan<int>::SendResult want;
  } cases[] = {
      {0, true, Chan<int>::SendResult::kCancelled},
      {0, false, Chan<int>::SendResult::kTimeout},
      {1, true, Chan<int>::SendResult::kCancelled},
      {1, false, Chan<int>::SendResult::kTimeout},
  };
  for (const auto& c : cases) {
    Chan<int> ch(c.capacity);
    if (c.capacity > 0) {
      ASSERT_TRUE(ch.Send(0));  // full
    }
    Event cancel;
    std::thread setter;
    std::optional<Clock::time_point> deadline;
    if (c.by_event) {
      setter = std::thread([&] {
        std::this_thread::sleep_for(kSettle);
        cancel.Set();
      });
    } else {
      // No setter runs in this case and the event stays unset, so the deadline alone ends the wait
      // and the result must be kTimeout.
      deadline = Clock::now() + kSettle;
    }
    // Capacity 1 gives up while waiting for room, before its value is queued. Capacity 0 queues
    // the value, waits for a taker and then has to pop it again.
    EXPECT_EQ(ch.SendUntil(1, &cancel, deadline), c.want) << c.capacity << c.by_event;
    if (setter.joinable()) setter.join();
    if (c.capacity > 0) {
      // Only the 0 that filled the channel may come out; a 1 here would be the value of the send
      // that gave up.
      EXPECT_EQ(ch.TryRecv(), 0);
    }
    EXPECT_EQ(ch.TryRecv(), std::nullopt) << "a send that gave up delivered later";
    // With room, a send completes at once whatever the event or deadline say;
    // without a receiver it gives up.
    EXPECT_EQ(ch.SendUntil(2, &cancel, Clock::now()),
              c.capacity > 0 ? Chan<int>::SendResult::kSent : c.want);
  }
  Chan<int> closed(0);
  closed.Close();
  EXPECT_EQ(closed.SendUntil(1, nullptr, std::nullopt), Chan<int>::SendResult::kClosed);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  for (size_t capacity : {size_t{0}, size_t{3}}) {
    Chan<int> ch(capacity);
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < 3; ++p) {
      ts.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i));
      });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (auto& t : ts) t.join();
    // Closing has to wait for the producers: a Send on a closed channel returns false and would
    // fail their assertion. Consumers leave their loop once the channel is closed and drained.
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count, 3 * kPerProducer);
    // Each producer sends 1 to 2000, which adds up to 2001000, so three give 6003000. A lost or
    // doubled value would show in the count or in the sum.
    EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
  }
}

// A channel may be destroyed as soon as a wait cancelled by an event has
// returned, even while the setting thread is still running hooks.
TEST(ChanTest, ChannelMayDieRightAfterACancelledWait) {
  // Which thread gets ahead differs from round to round, so many rounds are run to meet the narrow
  // overlap.
  for (int i = 0; i < 300; ++i) {
    auto cancel = std::make_shared<Event>();
    auto ch = std::make_unique<Chan<int>>(0);
    std::thread setter([cancel] { cancel->Set(); });
    (void)ch->RecvUntil(cancel.get(), std::nullopt);
    // The hook that Set runs calls Poke on this channel. RecvUntil removes the hook before
    // returning, and that removal waits for hooks still running, so no Poke can reach the channel
    // after this reset.
    ch.reset();
    setter.join();
  }
}

TEST(EventTest, SetWakesEveryWaiterOnce) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(10ms));
  EXPECT_FALSE(e.WaitUntil(Clock::now() + 5ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      e.Wait();
      ++woken;
    });
  }
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(woken, 0);
  std::atomic<int> hook_calls{0};
  uint64_t id = e.OnSet([&] { ++hook_calls; });
  // The odd step of 100 tells the hooks apart: a total of 1 means only the first ran, once, while
  // 101 would mean the removed one ran too.
  uint64_t removed = e.OnSet([&] { hook_calls += 100; });
  e.RemoveOnSet(removed);
  e.Set();
  e.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(hook_calls, 1);
  // Ids start at 1, which leaves 0 free to mean that the hook ran at once and nothing was
  // registered.
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(e.WaitFor(0ms));
  EXPECT_EQ(e.OnSet([&] { ++hook_calls; }), 0u) << "a hook on a set event runs at once";
  EXPECT_EQ(hook_calls, 2);
}

// What a hook refers to may be destroyed once RemoveOnSet has returned,
// even while Set is running that very hook on another thread.
TEST(EventTest, RemoveOnSetWaitsForARunningHook) {
  Event e;
  std::atomic<bool> started{false};
  auto state = std::make_unique<std::atomic<int>>(0);
  // The hook gets a plain pointer because std::function needs a copyable callable, which a
  // captured unique_ptr would rule out. Ownership stays with state, so the test decides when the
  // target dies.
  std::atomic<int>* p = state.get();
  uint64_t id = e.OnSet([&started, p] {
    started = true;
    std::this_thread::sleep_for(kSettle);
    p->store(1);
  });
  std::thread setter([&] { e.Set(); });
  while (!started) std::this_thread::yield();
  // The hook has started and is sleeping while Set holds hooks_mu_, so this call must block until
  // the store of 1 is done.
  e.RemoveOnSet(id);
  EXPECT_EQ(state->load(), 1) << "RemoveOnSet returned while the hook ran";
  state.reset();
  setter.join();
}

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup wg;
  wg.Wait();  // zero: at once
  constexpr int kWorkers = 5;
  std::atomic<int> done{0};
  // All workers are counted before any starts; adding inside the threads would let Wait see zero
  // too early.
  wg.Add(kWorkers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWorkers; ++i) {
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      // Counted before Done, so that once Wait returns all five increments are visible.
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, kWorkers);
  for (auto& t : ts) t.join();
  wg.Add();
  // One Add without its Done must hold the wait until the timeout; this also shows that the group
  // can be used again after reaching zero.
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace platform::sync
