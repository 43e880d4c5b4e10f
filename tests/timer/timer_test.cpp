// SPDX-License-Identifier: ISC
// Timer service tests: real timer descriptors and real time. Waits are
// generous so a loaded machine only makes them slower; the assertions are
// about order and counts, never speed.
#include "timer/timer_hooks.h"

#include "sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Polls cond every 10 ms for up to timeout_ms.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000) {
    auto start = Clock::now();
    while (!cond()) {
        if (ms_since(start) > timeout_ms) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(milliseconds(ms));
}

bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// What one timer's function saw.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<Timer *> timer{nullptr};
    std::atomic<void *> data{nullptr};
    std::atomic<long> first_ms{-1};
    Clock::time_point start = Clock::now();
    bool remove_self = false;
};

void probe_cb(Timer *timer, void *cb_data) {
    Probe *p = static_cast<Probe *>(cb_data);
    p->timer = timer;
    p->data = cb_data;
    long expected = -1;
    p->first_ms.compare_exchange_strong(expected, ms_since(p->start));
    p->calls++;
    if (p->remove_self) {
        timer_remove(timer);
    }
}

// Every test runs against a started service and leaves nothing behind.
class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(timer_count(), 0);
        ASSERT_EQ(timer_service_start(), 1);
    }
    void TearDown() override {
        timer_service_stop();
        EXPECT_EQ(timer_count(), 0);
    }
};

TEST_F(TimerTest, ArmsFirstExpiryAndIntervalFromMilliseconds) {
    struct Case {
        uint32_t ms;
        int periodic;
        int64_t value_ns; // first expiry as armed; 0 means disarmed
        int64_t interval_ns;
    } cases[] = {
        {0, 0, 0, 0},
        {0, 1, 0, 0}, // zero disarms even a periodic timer
        {1001, 0, INT64_C(1001000000), 0},
        {1001, 1, INT64_C(1001000000), INT64_C(1001000000)},
        {4294967295u, 1, INT64_C(4294967295000000), INT64_C(4294967295000000)},
        {250, 2, INT64_C(250000000), 0}, // only exactly 1 means periodic
        {250, -1, INT64_C(250000000), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms, periodic " << c.periodic);
        Timer *t = timer_add(c.ms, nullptr, c.periodic, nullptr);
        ASSERT_NE(t, nullptr);
        // What the descriptor was armed with, not what the record says.
        struct itimerspec now;
        ASSERT_EQ(timerfd_gettime(t->timer_fd, &now), 0);
        int64_t value_ns = now.it_value.tv_sec * INT64_C(1000000000) + now.it_value.tv_nsec;
        int64_t interval_ns =
            now.it_interval.tv_sec * INT64_C(1000000000) + now.it_interval.tv_nsec;
        EXPECT_EQ(interval_ns, c.interval_ns);
        // What remains of the first expiry, read back shortly after arming.
        EXPECT_LE(value_ns, c.value_ns);
        EXPECT_GT(value_ns, c.value_ns - 500000000L);
        timer_remove(t);
    }
}

TEST_F(TimerTest, ZeroMillisecondsNeverFiresAndStaysRegistered) {
    Probe once, periodic;
    Timer *a = timer_add(0, probe_cb, 0, &once);
    Timer *b = timer_add(0, probe_cb, 1, &periodic);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    sleep_ms(500);
    EXPECT_EQ(once.calls, 0);
    EXPECT_EQ(periodic.calls, 0);
    EXPECT_EQ(timer_count(), 2);
    EXPECT_EQ(timer_find_by_fd(a->timer_fd), a);
    EXPECT_EQ(timer_find_by_fd(b->timer_fd), b);
}

TEST_F(TimerTest, OneShotTimersFireOnceWithTheirTimerAndData) {
    Probe slow, flag2, negative;
    Timer *a = timer_add(1500, probe_cb, 0, &slow);
    Timer *b = timer_add(200, probe_cb, 2, &flag2);
    Timer *c = timer_add(300, probe_cb, -1, &negative);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(wait_until([&] { return slow.calls && flag2.calls && negative.calls; }));
    sleep_ms(700); // several more polls, time for any wrong repeat

    EXPECT_EQ(slow.calls, 1);
    EXPECT_EQ(flag2.calls, 1);
    EXPECT_EQ(negative.calls, 1);
    EXPECT_EQ(slow.timer, a);
    EXPECT_EQ(slow.data, &slow);
    EXPECT_EQ(flag2.timer, b);
    EXPECT_EQ(negative.timer, c);
    // A timer descriptor never expires early.
    EXPECT_GE(slow.first_ms, 1500);
    EXPECT_GE(flag2.first_ms, 200);
    // Not removed by its function: stays registered and idle.
    EXPECT_EQ(timer_count(), 3);
    EXPECT_EQ(timer_find_by_fd(a->timer_fd), a);
}

TEST_F(TimerTest, PeriodicTimerFiresUntilRemoved) {
    Probe p;
    Timer *t = timer_add(250, probe_cb, 1, &p);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([&] { return p.calls >= 3; }));
    EXPECT_GE(p.first_ms, 250);
    // Three calls take at least three intervals.
    EXPECT_GE(ms_since(p.start), 750);
    timer_remove(t);
    int after = p.calls;
    sleep_ms(600);
    EXPECT_EQ(p.calls, after);
    EXPECT_EQ(timer_count(), 0);
}

// The first call holds the timer thread for ten intervals; the expiries
// that pile up meanwhile make one call, not ten.
struct LatePass {
    std::mutex lock;
    std::vector<Clock::time_point> calls;
};

void late_cb(Timer *, void *cb_data) {
    LatePass *lp = static_cast<LatePass *>(cb_data);
    size_t n;
    {
        std::lock_guard<std::mutex> g(lp->lock);
        lp->calls.push_back(Clock::now());
        n = lp->calls.size();
    }
    if (n == 1) {
        sleep_ms(1000);
    }
}

TEST_F(TimerTest, LatePassOfPeriodicTimerMakesOneCall) {
    LatePass lp;
    Timer *t = timer_add(100, late_cb, 1, &lp);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(lp.lock);
        return lp.calls.size() >= 2;
    }));
    sleep_ms(300);
    timer_remove(t);
    std::lock_guard<std::mutex> g(lp.lock);
    // After the late call, one call per interval at most (plus one for
    // rounding); one call per piled-up expiry would add about ten at once.
    auto span = std::chrono::duration_cast<milliseconds>(lp.calls.back() - lp.calls[1]).count();
    EXPECT_LE(lp.calls.size(), 2 + static_cast<size_t>(span / 100) + 1)
        << lp.calls.size() << " calls, " << span << " ms after the late one";
}

TEST_F(TimerTest, TimerWithoutFunctionHasItsExpiriesConsumed) {
    Timer *quiet = timer_add(100, nullptr, 0, nullptr);
    ASSERT_NE(quiet, nullptr);
    Probe later;
    ASSERT_NE(timer_add(300, probe_cb, 0, &later), nullptr);
    ASSERT_TRUE(wait_until([&] { return later.calls == 1; }));
    struct pollfd pfd = {quiet->timer_fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "expiry left unread";
    EXPECT_EQ(timer_count(), 2);
}

// Holds the timer thread inside its function until released, so timers
// added meanwhile all become ready before the next pass.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

void gate_cb(Timer *, void *cb_data) {
    Gate *g = static_cast<Gate *>(cb_data);
    g->entered = true;
    while (!g->open) {
        sleep_ms(5);
    }
}

struct Order {
    std::mutex lock;
    std::vector<int> seen;
};

struct Step {
    Order *order;
    int id;
    bool remove_self;
    Timer *remove_other; // removed by this function, when set
};

void step_cb(Timer *timer, void *cb_data) {
    Step *s = static_cast<Step *>(cb_data);
    {
        std::lock_guard<std::mutex> g(s->order->lock);
        s->order->seen.push_back(s->id);
    }
    if (s->remove_other) {
        timer_remove(s->remove_other);
    }
    if (s->remove_self) {
        timer_remove(timer);
    }
}

// Adds the gate timer and waits until the thread is held in it.
void hold_timer_thread(Gate &gate) {
    ASSERT_NE(timer_add(20, gate_cb, 0, &gate), nullptr);
    ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));
}

TEST_F(TimerTest, OnePassRunsNewestFirstAndOutlivesRemovals) {
    Gate gate;
    hold_timer_thread(gate);
    Order order;
    // Added oldest first; in one pass they run 4, 3, 2, 1. Step 3 removes
    // itself and 4 removes 2, which was ready too but must not run.
    Step s1{&order, 1, false, nullptr}, s2{&order, 2, false, nullptr};
    Step s3{&order, 3, true, nullptr}, s4{&order, 4, false, nullptr};
    ASSERT_NE(timer_add(10, step_cb, 0, &s1), nullptr);
    Timer *t2 = timer_add(10, step_cb, 0, &s2);
    ASSERT_NE(t2, nullptr);
    ASSERT_NE(timer_add(10, step_cb, 0, &s3), nullptr);
    s4.remove_other = t2;
    ASSERT_NE(timer_add(10, step_cb, 0, &s4), nullptr);
    sleep_ms(200);
    gate.open = true;

    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(order.lock);
        return order.seen.size() >= 3;
    }));
    sleep_ms(300);
    std::lock_guard<std::mutex> g(order.lock);
    EXPECT_EQ(order.seen, (std::vector<int>{4, 3, 1}));
    EXPECT_EQ(timer_count(), 3); // gate, 4 and 1
}

// A function removes a timer that is ready in the same pass and adds an
// unarmed one, which gets the freed descriptor number. The thread must not
// wait on that descriptor, nor call anything for it.
struct Reuse {
    Timer *victim;
    Probe *unarmed_probe;
    std::atomic<int> victim_fd{-1};
    std::atomic<int> new_fd{-1};
};

void reuse_cb(Timer *timer, void *cb_data) {
    Reuse *r = static_cast<Reuse *>(cb_data);
    r->victim_fd = r->victim->timer_fd;
    timer_remove(r->victim);
    Timer *fresh = timer_add(0, probe_cb, 0, r->unarmed_probe);
    r->new_fd = fresh ? fresh->timer_fd : -1;
    timer_remove(timer);
}

TEST_F(TimerTest, ReusedDescriptorOfRemovedTimerDoesNotStallThread) {
    alarm(20); // a stalled timer thread would hang the test
    Gate gate;
    hold_timer_thread(gate);
    Probe victim_probe, unarmed;
    Timer *victim = timer_add(10, probe_cb, 0, &victim_probe);
    ASSERT_NE(victim, nullptr);
    Reuse r{victim, &unarmed};
    ASSERT_NE(timer_add(10, reuse_cb, 0, &r), nullptr);
    sleep_ms(200);
    gate.open = true;

    ASSERT_TRUE(wait_until([&] { return r.new_fd != -1; }));
    EXPECT_EQ(r.new_fd.load(), r.victim_fd.load()) << "descriptor number not reused";
    Probe after;
    ASSERT_NE(timer_add(50, probe_cb, 0, &after), nullptr);
    EXPECT_TRUE(wait_until([&] { return after.calls == 1; })) << "timer thread stalled";
    EXPECT_EQ(victim_probe.calls, 0);
    EXPECT_EQ(unarmed.calls, 0);
    alarm(0);
}

TEST_F(TimerTest, RemovingNoneOrAnUnlistedTimer) {
    Probe p;
    Timer *listed = timer_add(0, probe_cb, 0, &p);
    ASSERT_NE(listed, nullptr);
    timer_remove(nullptr);
    EXPECT_EQ(timer_count(), 1);

    Timer *stray = static_cast<Timer *>(malloc(sizeof(Timer)));
    ASSERT_NE(stray, nullptr);
    *stray = Timer{timerfd_create(CLOCK_REALTIME, 0), nullptr, nullptr, 0, 0, nullptr};
    int stray_fd = stray->timer_fd;
    ASSERT_GE(stray_fd, 0);
    EXPECT_EQ(timer_find_by_fd(stray_fd), nullptr);
    timer_remove(stray); // freed here; ASan checks the rest
    EXPECT_FALSE(fd_open(stray_fd));
    EXPECT_EQ(timer_count(), 1);
    EXPECT_EQ(timer_find_by_fd(listed->timer_fd), listed);
}

// Removing a timer from another thread while its function runs waits for
// the function, which still uses its handle.
struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    std::atomic<int> fd{-1}; // its timer's descriptor, seen by the function
};

void slow_cb(Timer *timer, void *cb_data) {
    Slow *s = static_cast<Slow *>(cb_data);
    s->entered = true;
    sleep_ms(300);
    EXPECT_EQ(timer->cb_data, cb_data);
    s->done = true;
}

TEST_F(TimerTest, RemoveFromAnotherThreadWaitsForRunningFunction) {
    Slow s;
    Timer *t = timer_add(20, slow_cb, 0, &s);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([&] { return s.entered.load(); }));
    timer_remove(t);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(timer_count(), 0);
}

TEST_F(TimerTest, CapacityRefusesTheSurplusAndTheRestStillFire) {
    // Room for every timer plus what the process holds already.
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlim_t want = TIMER_POLL_CAPACITY + 200;
    if (lim.rlim_cur < want) {
        if (lim.rlim_max < want) {
            GTEST_SKIP() << "descriptor limit below " << want;
        }
        lim.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }

    std::atomic<int> fired{0};
    auto count_cb = [](Timer *, void *cb_data) { ++*static_cast<std::atomic<int> *>(cb_data); };
    std::vector<Timer *> timers;
    for (int i = 0; i < TIMER_POLL_CAPACITY; i++) {
        Timer *t = timer_add(300, count_cb, 0, &fired);
        ASSERT_NE(t, nullptr) << "timer " << i;
        timers.push_back(t);
    }
    int fds_before = sandbox::count_entries("/proc/self/fd");
    errno = 0;
    EXPECT_EQ(timer_add(300, count_cb, 0, &fired), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(sandbox::count_entries("/proc/self/fd"), fds_before)
        << "refused timer left a descriptor";
    EXPECT_EQ(timer_count(), TIMER_POLL_CAPACITY);
    for (Timer *t : timers) {
        ASSERT_TRUE(fd_open(t->timer_fd)); // the refusal closed nothing of theirs
    }

    EXPECT_TRUE(wait_until([&] { return fired == TIMER_POLL_CAPACITY; }, 10000))
        << fired << " of " << TIMER_POLL_CAPACITY << " fired";
    sleep_ms(200);
    EXPECT_EQ(fired, TIMER_POLL_CAPACITY);

    // Room again after a removal.
    timer_remove(timers.back());
    Timer *again = timer_add(0, nullptr, 0, nullptr);
    EXPECT_NE(again, nullptr);
}

// The limit of descriptors sets how many timers fit: some are always left
// for the rest of the process (the bus, the lines, a reply file).
TEST_F(TimerTest, CapacityFollowsTheDescriptorLimit) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t limit;
        int capacity;
    } cases[] = {
        {256, 256 - TIMER_FD_HEADROOM},
        {TIMER_FD_HEADROOM + 8, 8},
        {TIMER_FD_HEADROOM, 0},
        {16, 0},
        {TIMER_POLL_CAPACITY + TIMER_FD_HEADROOM + 100, TIMER_POLL_CAPACITY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        if (c.limit > saved.rlim_max) {
            continue;
        }
        struct rlimit lim = saved;
        lim.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        EXPECT_EQ(timer_capacity(), c.capacity);
        std::vector<Timer *> timers;
        while (Timer *t = timer_add(0, nullptr, 0, nullptr)) {
            timers.push_back(t);
        }
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ((int)timers.size(), c.capacity);
        if (c.limit >= 64) {
            // The descriptors below the limit are not all taken.
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            close(fd);
        }
        for (Timer *t : timers) {
            timer_remove(t);
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

// Stopping with a report: each timer dropped is told with the time it
// had left, once the thread can no longer fire it.
TEST(TimerServiceTest, StopReportsEachDroppedTimer) {
    ASSERT_EQ(timer_service_start(), 1);
    static std::vector<std::pair<void *, uint32_t>> dropped;
    dropped.clear();
    int a = 0, b = 0;
    ASSERT_NE(timer_add(5000, nullptr, 0, &a), nullptr);
    ASSERT_NE(timer_add(0, nullptr, 0, &b), nullptr);
    timer_service_stop_report(
        [](Timer *t, uint32_t ms_left) { dropped.emplace_back(t->cb_data, ms_left); });
    EXPECT_EQ(timer_count(), 0);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0], std::make_pair((void *)&b, 0u)); // newest first; never armed
    EXPECT_EQ(dropped[1].first, (void *)&a);
    EXPECT_GT(dropped[1].second, 3000u);
    EXPECT_LE(dropped[1].second, 5000u);
}

// Stopping while a function runs that then removes its own timer, as the
// output toggle does: the timer must still be there for it.
void slow_self_remove_cb(Timer *timer, void *cb_data) {
    Slow *s = static_cast<Slow *>(cb_data);
    s->fd = timer->timer_fd;
    s->entered = true;
    sleep_ms(300);
    s->done = true;
    timer_remove(timer);
}

TEST(TimerServiceTest, StopEmptiesListClosesDescriptorsAndEndsThread) {
    int threads_before = sandbox::count_entries("/proc/self/task");
    timer_service_stop(); // without a start: nothing to end
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(timer_service_start(), 1);
        ASSERT_EQ(timer_service_start(), 1); // already running: no second thread
        EXPECT_EQ(sandbox::count_entries("/proc/self/task"), threads_before + 1);

        Probe fired, idle, periodic;
        Slow slow;
        std::vector<int> fds;
        for (Timer *t : {timer_add(50, probe_cb, 0, &fired), timer_add(0, probe_cb, 0, &idle),
                         timer_add(100, probe_cb, 1, &periodic)}) {
            ASSERT_NE(t, nullptr);
            fds.push_back(t->timer_fd);
        }
        // This one frees itself, possibly before timer_add's caller could
        // look at it: its descriptor is taken from its function.
        ASSERT_NE(timer_add(20, slow_self_remove_cb, 0, &slow), nullptr);
        ASSERT_TRUE(wait_until([&] { return slow.entered.load(); }));
        fds.push_back(slow.fd);
        timer_service_stop();
        EXPECT_TRUE(slow.done); // stop waited for the running function

        EXPECT_EQ(timer_count(), 0);
        for (int fd : fds) {
            EXPECT_FALSE(fd_open(fd)) << "descriptor " << fd;
        }
        // Joined; under emulation the task may take a moment to leave /proc.
        EXPECT_TRUE(wait_until(
            [&] { return sandbox::count_entries("/proc/self/task") == threads_before; }));
        int periodic_calls = periodic.calls;
        sleep_ms(250);
        EXPECT_EQ(periodic.calls, periodic_calls);
        timer_service_stop(); // twice is harmless
    }
}

// The thread ids of this process.
std::set<int> tasks() {
    std::set<int> ids;
    for (const std::string &name : sandbox::list_dir("/proc/self/task")) {
        ids.insert(atoi(name.c_str()));
    }
    return ids;
}

// How often these threads have gone to sleep of their own accord.
long sleeps(const std::set<int> &ids) {
    long total = 0;
    for (int id : ids) {
        std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
        std::string key;
        long value;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" && status >> value) {
                total += value;
            }
        }
    }
    return total;
}

// An idle thread sleeps in poll until a change wakes it: it must neither
// wake on its own nor miss the wake-up of a timer added meanwhile, and a
// stop must reach it while it sleeps.
TEST(TimerServiceTest, IdleThreadSleepsAndWakesForChangesAndStop) {
    alarm(30); // a missed wake-up of the stop would hang the test
    std::set<int> before = tasks();
    ASSERT_EQ(timer_service_start(), 1);
    std::set<int> thread;
    for (int id : tasks()) {
        if (!before.count(id)) {
            thread.insert(id);
        }
    }
    ASSERT_FALSE(thread.empty());

    Timer *never = timer_add(0, nullptr, 0, nullptr);
    Timer *far = timer_add(600000, nullptr, 0, nullptr);
    ASSERT_TRUE(never && far);
    sleep_ms(300); // the thread settles into poll
    long slept = sleeps(thread);
    sleep_ms(1000);
    EXPECT_LE(sleeps(thread) - slept, 2) << "the idle timer thread keeps waking";

    // Added while the thread sleeps on the far timer alone.
    Probe soon;
    ASSERT_NE(timer_add(50, probe_cb, 0, &soon), nullptr);
    EXPECT_TRUE(wait_until([&] { return soon.calls == 1; }, 5000)) << "wake-up lost";
    EXPECT_LT(soon.first_ms, 2000);

    timer_remove(far);
    sleep_ms(300);
    auto start = Clock::now();
    timer_service_stop();
    EXPECT_LT(ms_since(start), 2000) << "stop waited for a sleeping thread";
    EXPECT_EQ(timer_count(), 0);
    alarm(0);
}

// Without a wake descriptor (none left when the service starts) the
// thread still picks up new timers, by polling with a timeout.
TEST(TimerServiceTest, ServesTimersWhenNoWakeDescriptorCanBeMade) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) != -1;) {
        filler.push_back(fd);
    }
    int started = timer_service_start();
    for (int fd : filler) {
        close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(started, 1);

    sleep_ms(200);
    Probe p;
    ASSERT_NE(timer_add(50, probe_cb, 0, &p), nullptr);
    EXPECT_TRUE(wait_until([&] { return p.calls == 1; }));
    timer_service_stop();
    EXPECT_EQ(timer_count(), 0);
}

// Timers added before the thread runs are armed and served once it does.
TEST(TimerServiceTest, TimerAddedBeforeStartFiresAfterStart) {
    Probe p;
    Timer *t = timer_add(50, probe_cb, 0, &p);
    ASSERT_NE(t, nullptr);
    sleep_ms(200);
    EXPECT_EQ(p.calls, 0);
    ASSERT_EQ(timer_service_start(), 1);
    EXPECT_TRUE(wait_until([&] { return p.calls == 1; }));
    timer_service_stop();
    EXPECT_EQ(timer_count(), 0);
}

// Several threads add timers while the thread fires them and each function
// removes its own timer; periodic ones after a few rounds.
struct Churn {
    std::atomic<int> *fired;
    std::atomic<int> rounds{0};
    int limit;
};

void churn_cb(Timer *timer, void *cb_data) {
    Churn *c = static_cast<Churn *>(cb_data);
    if (++c->rounds >= c->limit) {
        ++*c->fired;
        timer_remove(timer);
    }
}

TEST_F(TimerTest, ConcurrentAddersWhileTimersFireAndRemoveThemselves) {
    constexpr int kThreads = 4, kPerThread = 60;
    std::atomic<int> fired{0};
    std::vector<std::vector<Churn>> data(kThreads);
    std::vector<std::thread> adders;
    for (int a = 0; a < kThreads; a++) {
        data[a] = std::vector<Churn>(kPerThread);
        adders.emplace_back([&, a] {
            for (int i = 0; i < kPerThread; i++) {
                Churn &c = data[a][i];
                c.fired = &fired;
                int periodic = i % 3 == 0 ? 1 : 0;
                c.limit = periodic ? 3 : 1;
                // The timer may have fired and freed itself by the time
                // timer_add returns: its handle is not touched again.
                ASSERT_NE(timer_add(1 + (i * 7 + a) % 40, churn_cb, periodic, &c), nullptr);
                // Lookups race with removals: a descriptor number that
                // comes and goes with the timers.
                timer_find_by_fd(3 + i % 16);
                if (i % 10 == 0) {
                    sleep_ms(5);
                }
            }
        });
    }
    for (std::thread &t : adders) {
        t.join();
    }
    EXPECT_TRUE(wait_until([&] { return fired == kThreads * kPerThread; }, 10000))
        << fired << " of " << kThreads * kPerThread;
    EXPECT_EQ(timer_count(), 0);
}

} // namespace
