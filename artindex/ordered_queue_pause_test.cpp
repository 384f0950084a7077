// The queue built with a pause in its hint threads (QUEUE_TEST_PAUSES): a
// hint thread that took an item's number is held before it marks the slot,
// until the item has been completed and a later one has the slot, which
// another hint thread reads slowly. The later item's payload must stay put
// while that one reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ordered_queue.h"

namespace {

constexpr unsigned long first_pausable = 700;
constexpr unsigned long items = 3 * queue_window;

struct PauseRun {
    unsigned long payload[queue_window] = {};  // the producer's, as the pool's items are
    std::atomic<unsigned long> paused{~0ul};   // the item whose hint thread was held
    std::atomic<bool> late_item_hinted{false};
    std::atomic<unsigned long> wrong_payloads{0};
};

PauseRun* current = nullptr;

QueueResult slow_work(void*, QueueTask&)
{
    std::this_thread::sleep_for(std::chrono::microseconds(5));
    return QueueResult{nullptr, 0};
}

void ignore(void*, unsigned long, const char*, std::size_t) {}

// The hint of the item that took the held thread's slot reads slowly, as an
// open on a cold disk does.
bool checking_hint(void* context, unsigned long n)
{
    PauseRun& run = *static_cast<PauseRun*>(context);
    unsigned long paused = run.paused.load();
    if (paused != ~0ul && n > paused && n % queue_window == paused % queue_window &&
        !run.late_item_hinted.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (run.payload[n % queue_window] != n)
        run.wrong_payloads.fetch_add(1);
    return false;
}

}  // namespace

void queue_pause_after_hint_claim(unsigned long number)
{
    unsigned long none = ~0ul;
    if (number >= first_pausable && current->paused.compare_exchange_strong(none, number))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(ArtindexQueuePause, ALateHintThreadLeavesAnotherOnesClaimStanding)
{
    PauseRun run;
    current = &run;
    QueueHooks hooks{&run, slow_work, ignore, checking_hint, nullptr};
    OrderedQueue* queue = queue_start(4, 2, hooks);
    ASSERT_NE(queue, nullptr);
    for (unsigned long i = 0; i < items; ++i) {
        unsigned long n = queue_reserve(*queue);
        run.payload[n % queue_window] = n;
        queue_push(*queue, true);
    }
    queue_stop(queue);
    current = nullptr;
    EXPECT_NE(run.paused.load(), ~0ul);
    EXPECT_TRUE(run.late_item_hinted.load()) << "the interleaving was not reached";
    EXPECT_EQ(run.wrong_payloads.load(), 0u);
}
