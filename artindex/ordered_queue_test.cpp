// The ordered-completion queue in process, with a fake sink: whatever order
// the workers finish in, and whatever size the results have, the sink gets
// every item's result once, in the order the items were handed over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ordered_queue.h"

namespace {

// The items' results, made by the work from the item's number, and what the
// sink got.
struct FakeRun {
    // The result of item n: its number and then `size_of(n)` bytes.
    std::size_t (*size_of)(unsigned long n) = [](unsigned long) -> std::size_t { return 8; };
    // Called before item n's work, on the worker: slows it or holds it.
    void (*before)(FakeRun& run, unsigned long n) = nullptr;
    // Items whose result goes to the sink directly, after queue_hold_sink.
    bool (*direct)(unsigned long n) = [](unsigned long) { return false; };
    QueueWaits waits = QueueWaits::spin_first;

    std::vector<std::string> results;  // one per worker, the last result made
    std::string sink;
    unsigned long next_expected = 0;
    unsigned long out_of_order = 0;
    std::atomic<unsigned long> works{0};
    std::atomic<bool> released{false};
    unsigned long completed_when_released = 0;
};

std::string result_of(const FakeRun& run, unsigned long n)
{
    std::string text = std::to_string(n) + ":";
    text.append(run.size_of(n), static_cast<char>('a' + n % 26));
    return text + "\n";
}

QueueResult fake_work(void* context, QueueTask& task)
{
    FakeRun& run = *static_cast<FakeRun*>(context);
    if (run.before != nullptr)
        run.before(run, task.number);
    run.works.fetch_add(1);
    std::string& result = run.results[static_cast<std::size_t>(task.worker)];
    result = result_of(run, task.number);
    if (run.direct(task.number)) {
        queue_hold_sink(task);
        // The sink is this worker's: written in pieces, as a long article's
        // lines would be.
        for (std::size_t at = 0; at < result.size(); at += 4096)
            run.sink.append(result, at, 4096);
        return QueueResult{nullptr, 0};
    }
    return QueueResult{result.data(), result.size()};
}

void fake_complete(void* context, unsigned long number, const char* data, std::size_t size)
{
    FakeRun& run = *static_cast<FakeRun*>(context);
    if (number != run.next_expected)
        ++run.out_of_order;
    run.next_expected = number + 1;
    run.sink.append(data, size);
}

std::string expected_sink(const FakeRun& run, unsigned long items)
{
    std::string text;
    for (unsigned long n = 0; n < items; ++n)
        text += result_of(run, n);
    return text;
}

// A queue of `workers` doing run's fake work, waiting as run.waits says.
OrderedQueue* start_fake_queue(FakeRun& run, int workers)
{
    run.results.assign(static_cast<std::size_t>(workers), std::string());
    QueueHooks hooks{&run, fake_work, fake_complete, nullptr, nullptr};
    OrderedQueue* queue = queue_start(workers, 0, hooks, run.waits);
    EXPECT_NE(queue, nullptr);
    return queue;
}

// Hands over `items` items, one after the other.
void push_items(OrderedQueue& queue, unsigned long items)
{
    for (unsigned long n = 0; n < items; ++n) {
        queue_reserve(queue);
        queue_push(queue, true);
    }
}

// Hands over `items` items to a queue of `workers` and stops it; whether
// the sink got every result in order.
bool run_queue(FakeRun& run, unsigned long items, int workers, unsigned long release_after = 0)
{
    OrderedQueue* queue = start_fake_queue(run, workers);
    if (queue == nullptr)
        return false;
    for (unsigned long n = 0; n < items; ++n) {
        if (release_after != 0 && n == release_after) {
            run.completed_when_released = run.next_expected;
            run.released.store(true);
        }
        EXPECT_EQ(queue_reserve(*queue), n);
        queue_push(*queue, true);
    }
    queue_stop(queue);
    EXPECT_EQ(run.out_of_order, 0u);
    return run.sink == expected_sink(run, items);
}

void pause_for(unsigned microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

TEST(ArtindexQueue, CompletesInOrderWhateverFinishesFirst)
{
    // Earlier items take longer than later ones, in runs of eight, so that
    // every worker finishes out of order; with threads that poll for work,
    // and with threads that sleep at once, as under a CPU quota.
    for (QueueWaits waits : {QueueWaits::spin_first, QueueWaits::sleep_at_once})
        for (int workers : {1, 3, 8}) {
            SCOPED_TRACE(workers);
            FakeRun run;
            run.waits = waits;
            run.before = [](FakeRun&, unsigned long n) { pause_for(static_cast<unsigned>(8 - n % 8) * 50); };
            run.size_of = [](unsigned long n) -> std::size_t { return n % 5 * 40; };
            EXPECT_TRUE(run_queue(run, 2000, workers));
        }
}

TEST(ArtindexQueue, FullWindowWaitsForItsOldestItem)
{
    // The first item is held until the whole window is handed over: nothing
    // may be completed before it, and the producer then waits for it.
    FakeRun run;
    run.before = [](FakeRun& self, unsigned long n) {
        if (n == 0)
            while (!self.released.load())
                pause_for(100);
    };
    unsigned long items = 3 * queue_window;
    EXPECT_TRUE(run_queue(run, items, 4, queue_window));
    EXPECT_EQ(run.completed_when_released, 0u);
    EXPECT_EQ(run.works.load(), items);
}

TEST(ArtindexQueue, OneHugeResultBehindManySmallOnes)
{
    // Item 500 writes 4 MB to the sink itself, once all before it are
    // completed, while the items around it pass through the arenas; results
    // of the largest size a record takes fill the arenas now and then.
    for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(workers);
        FakeRun run;
        run.size_of = [](unsigned long n) -> std::size_t {
            return n == 500 ? 4u << 20 : n % 97 == 0 ? queue_record_limit - 16 : n % 3 * 100;
        };
        run.direct = [](unsigned long n) { return n == 500; };
        run.before = [](FakeRun&, unsigned long n) {
            if (n < 500 && n % 50 == 0)
                pause_for(2000);
        };
        EXPECT_TRUE(run_queue(run, 5000, workers));
    }
}

TEST(ArtindexQueue, AResultLargerThanAnArenaIsStillCompletedInItsTurn)
{
    // Items returned whole although they are larger than a worker's arena
    // (the queue's contract asks for the sink there): they may not hang the
    // queue nor be cut, and each holds its worker only until it is written.
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        FakeRun run;
        run.size_of = [](unsigned long n) -> std::size_t {
            return n % 400 == 7 ? 1u << 20 : n % 400 == 8 ? queue_record_limit + 1 : n % 3 * 100;
        };
        EXPECT_TRUE(run_queue(run, 2000, workers));
    }
}

TEST(ArtindexQueue, StopsCleanlyWithWorkInFlightWhenTheProducerGivesUp)
{
    // The producer stops at an error of its own part way through, with
    // workers still busy, one waiting for the sink and others waiting for
    // room in their arenas: stopping completes all that was handed over, in
    // order, and ends every thread.
    FakeRun run;
    run.size_of = [](unsigned long n) -> std::size_t { return n % 2 == 0 ? queue_record_limit - 16 : 10; };
    run.direct = [](unsigned long n) { return n == 33; };
    run.before = [](FakeRun&, unsigned long n) {
        if (n == 10)
            pause_for(20000);
    };
    EXPECT_TRUE(run_queue(run, 40, 4));
    EXPECT_EQ(run.works.load(), 40u);
}

// Counts of a queue's waits, for results of one size.
QueueCounts counted_run(std::size_t (*size_of)(unsigned long), unsigned long items)
{
    FakeRun run;
    run.size_of = size_of;
    OrderedQueue* queue = start_fake_queue(run, 4);
    if (queue == nullptr)
        return {};
    push_items(*queue, items);
    queue_drain(*queue);
    QueueCounts counts = queue_counts(*queue);
    queue_stop(queue);
    EXPECT_TRUE(run.sink == expected_sink(run, items));
    return counts;
}

TEST(ArtindexQueue, LongResultsCostNoMoreWaitsThanShortOnes)
{
    // Results of a 250-octet id, of a digest's forty ids and of a short id:
    // none makes a worker take the sink, and none makes the threads sleep
    // (or wait for room for results) more than a few times more often than
    // the short ones do. A queue that makes a long result wait for the sink
    // (or for the producer) sleeps about once an item.
    constexpr unsigned long items = 20000;
    QueueCounts plain = counted_run([](unsigned long) -> std::size_t { return 30; }, items);
    QueueCounts long_ids = counted_run([](unsigned long) -> std::size_t { return 252; }, items);
    QueueCounts digests =
        counted_run([](unsigned long n) -> std::size_t { return n % 10 == 0 ? 40 * 40 : 30; }, items);
    auto sleeps = [](const QueueCounts& c) { return c.producer_sleeps + c.worker_sleeps + c.arena_waits; };
    for (const QueueCounts* counts : {&plain, &long_ids, &digests})
        EXPECT_EQ(counts->sink_holds, 0u);
    EXPECT_LE(sleeps(long_ids), 4 * sleeps(plain) + items / 20);
    EXPECT_LE(sleeps(digests), 4 * sleeps(plain) + items / 20);
}

TEST(ArtindexQueue, BurstsSendNoWakeUpPerItem)
{
    // Bursts of items handed to workers that have all gone to sleep: a
    // worker takes some time to wake, and the producer, pushing on in the
    // meantime, must not wake it again for every item (which made the
    // producer spend most of a run in wake-up calls: here nearly one for
    // every item). A few for each worker and burst are what it takes; a
    // producer slow against a worker's waking may send up to about two for
    // each batch of 16 items, when a worker took the wake-up and has not yet
    // claimed anything.
    constexpr int workers = 4;
    constexpr unsigned long bursts = 10;
    constexpr unsigned long burst = queue_window;
    FakeRun run;
    run.waits = QueueWaits::sleep_at_once;
    OrderedQueue* queue = start_fake_queue(run, workers);
    ASSERT_NE(queue, nullptr);
    for (unsigned long b = 0; b < bursts; ++b) {
        pause_for(20000);  // every worker asleep
        push_items(*queue, burst);
        queue_drain(*queue);
    }
    QueueCounts counts = queue_counts(*queue);
    queue_stop(queue);
    EXPECT_TRUE(run.sink == expected_sink(run, bursts * burst));
    EXPECT_LE(counts.wake_ups, bursts * burst / 4);
}

}  // namespace
