#include "ordered_queue.h"

#include <atomic>
#include <cstring>

#include "atomic_wait.h"
#include "heap.h"
#include "machine.h"

// A build for tests pauses a hint thread where it has taken an item's
// number but not yet marked the item's slot: the one interleaving the
// slot's `hinting` count must survive that no hook can bring about.
#ifdef QUEUE_TEST_PAUSES
void queue_pause_after_hint_claim(unsigned long number);
#else
inline void queue_pause_after_hint_claim(unsigned long) {}
#endif

namespace {

constexpr int most_workers = 16;
constexpr int most_hinters = 4;
constexpr std::size_t arena_size = 4 * queue_record_limit;
constexpr std::size_t stack_size = 256 * 1024;
// Polls before sleeping: items come and go every few microseconds, a sleep
// and a wake-up cost about as much. (The hint polls are a worker's, for a
// hint to end.) Under QueueWaits::sleep_at_once there are none.
struct Spins {
    int worker = 2000;
    int producer = 200;
    int hint = 200;
};
// Sleeping workers are woken for a batch of items, not for each one.
constexpr unsigned long wake_batch = 16;
// Where the hint threads run, ahead of the workers: not among the next few
// items, which a worker is about to take anyway (and a small run then gets
// no hints at all), and how they slow down
// once a run of items needed no hint: then one item in `sample_every` is
// tried, to find out when hints pay again.
struct HintReach {
    unsigned long gap = 64;
    unsigned long ahead = 2048;
    unsigned nap_us = 100;  // caught up with the items handed over
    unsigned sampling_nap_us = 1000;
};
// Without workers the producer reads each item itself, at the pace of one
// processor: the hint threads then share that processor with it, and every
// nap that ends with nothing to do takes it from the producer for a few
// microseconds. They nap longer (the producer takes some 30 items a
// millisecond from a cold disk, twice 2,048 are handed over ahead of it),
// and start closer to it, as nothing else takes those items.
constexpr HintReach inline_reach{8, 2048, 1000, 4000};
constexpr int cached_run = 32;
constexpr unsigned long sample_every = 64;
// Without workers, the hint threads start when the producer asks
// (queue_start_hints), and a hint thread that finds a run of items in memory
// ends instead of sampling: while a thread lives beside the producer, each
// of its system calls on a descriptor costs more (the C library's
// cancellation points, and the kernel's references on a table that threads
// share, where they cannot have tables of their own: measured on one
// processor, warm, before they had, 7 % more processor time beside threads
// that slept nearly all the time). Each time they start again, they need a run twice as long to end
// (up to the most), so that a cache warm in patches costs few starts.
constexpr int most_cached_run = 4096;

enum SlotState : int { slot_free, slot_queued, slot_sink_wanted, slot_sink_held, slot_done };

constexpr unsigned long nobody = ~0ul;

struct Slot {
    std::atomic<int> state{slot_free};
    std::atomic<int> hinting{0};  // hint threads inside hint_one for this slot
    bool work = false;  // written by the producer before it hands the item over
    // Written by the worker before it stores done; read by the producer after.
    const char* result = nullptr;
    std::size_t size = 0;
    unsigned long long arena_end = 0;
    int worker = -1;
    bool lent = false;  // result lies in the worker's own memory, not its arena
};

struct Arena {
    unsigned long long taken = 0;                      // the worker's: bytes taken since the start
    std::atomic<unsigned long long> given_back{0};     // the producer's: bytes given back since the start
    std::atomic<bool> waiting{false};                  // the worker sleeps on given_back
    char bytes[arena_size];
};

struct Worker {
    OrderedQueue* queue = nullptr;
    int index = 0;
    ThreadHandle thread;
    // The producer's: items below it whose results the worker lent are
    // completed; the worker sleeps on it.
    std::atomic<unsigned long> lent_back{0};
    Arena arena;
};

struct Hinter {
    OrderedQueue* queue = nullptr;
    ThreadHandle thread;
    bool live = false;  // the producer's: thread runs, or has ended and is not yet joined
};

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct OrderedQueue {
    QueueHooks hooks{};
    Spins spins;
    HintReach reach;
    bool producer_works = false;  // no workers: the producer does each item's work as it completes it
    Worker* workers[most_workers] = {};
    int started = 0;
    Hinter* hinters[most_hinters] = {};
    int hinters_made = 0;

    std::atomic<unsigned long> pushed{0};   // items handed over
    std::atomic<unsigned long> claimed{0};  // items taken by workers
    std::atomic<unsigned long> hinted{0};   // the next item a hint thread looks at
    unsigned long completed = 0;  // the producer's alone
    // Wake-ups sent and not yet taken: workers block only while it is 0,
    // and one of them takes a wake-up from it. At most one is sent at a
    // time (outside shutdown), so that a worker on its way up is not woken
    // again and again.
    std::atomic<int> wake_ups{0};
    std::atomic<int> idle_workers{0};
    std::atomic<unsigned long> awaited{nobody};  // the item the producer sleeps on
    std::atomic<bool> closing{false};

    std::atomic<unsigned long long> producer_sleeps{0};
    std::atomic<unsigned long long> worker_sleeps{0};
    std::atomic<unsigned long long> arena_waits{0};
    std::atomic<unsigned long long> sink_holds{0};
    std::atomic<unsigned long long> wake_ups_sent{0};
    std::atomic<unsigned long long> hints{0};
    std::atomic<int> hinting_now{0};
    // Without workers: the hint threads not yet ended, the run that ends
    // one (set while none runs), how often they were started.
    std::atomic<int> hinters_running{0};
    int ending_run = cached_run;
    int hinter_starts = 0;
    std::atomic<int> most_hinting{0};

    Slot slots[queue_window];
};

namespace {

void count(std::atomic<unsigned long long>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Wakes the producer if it sleeps on item n, whose state just changed.
void wake_producer(OrderedQueue& queue, Slot& slot, unsigned long n)
{
    if (queue.awaited.load() == n)  // pairs with the store of awaited in wait_for
        atomic_wake_one(slot.state);
}

// Wakes a sleeping worker unless a wake-up sent before still stands, not yet
// taken by any worker: a wake-up costs its sender a system call, and on a
// virtual machine more (the sleeper's processor may have to be woken too),
// while the producer has items to hand over.
void wake_one_worker(OrderedQueue& queue)
{
    int none = 0;
    if (queue.wake_ups.load() != 0 || !queue.wake_ups.compare_exchange_strong(none, 1))  // pairs with take_wake_up
        return;
    count(queue.wake_ups_sent);
    atomic_wake_one(queue.wake_ups);
}

// A worker in its sleeping loop takes the wake-up that stands, if any,
// whether or not it was the one woken.
void take_wake_up(OrderedQueue& queue)
{
    int sent = queue.wake_ups.load();
    while (sent > 0 && !queue.wake_ups.compare_exchange_weak(sent, sent - 1)) {
    }
}

// Copies a result into the worker's arena, once it has room, and records
// where in the slot.
void keep_result(Worker& worker, Slot& slot, QueueResult result)
{
    Arena& arena = worker.arena;
    unsigned long long at = arena.taken;
    // A record lies in one piece: one that would cross the end of the ring
    // starts again at its beginning.
    if (at % arena_size + result.size > arena_size)
        at += arena_size - at % arena_size;
    unsigned long long end = at + result.size;
    auto has_room = [&] { return end - arena.given_back.load() <= arena_size; };  // pairs with complete_slot
    if (!has_room()) {
        count(worker.queue->arena_waits);
        arena.waiting.store(true);
        for (unsigned long long seen = arena.given_back.load(); !has_room(); seen = arena.given_back.load())
            atomic_wait(arena.given_back, seen);
        arena.waiting.store(false);
    }
    char* record = arena.bytes + at % arena_size;
    if (result.size > 0)
        std::memcpy(record, result.data, result.size);
    arena.taken = end;
    slot.result = record;
    slot.size = result.size;
    slot.arena_end = end;
    slot.worker = worker.index;
}

// A result larger than any record is lent from the worker's own memory,
// which stays as it is until the producer has completed the item: the
// worker waits for that before it works again. Rare, and so not fast.
void lend_result(Worker& worker, Slot& slot, unsigned long n, QueueResult result)
{
    OrderedQueue& queue = *worker.queue;
    count(queue.arena_waits);
    slot.result = result.data;
    slot.size = result.size;
    slot.arena_end = worker.arena.taken;  // nothing of the arena to give back
    slot.worker = worker.index;
    slot.lent = true;
    slot.state.store(slot_done);  // pairs with the loads in wait_for and complete_oldest
    wake_producer(queue, slot, n);
    for (unsigned long back = worker.lent_back.load(); back <= n; back = worker.lent_back.load())
        atomic_wait(worker.lent_back, back);  // pairs with the store in complete_slot
}

bool claimable(OrderedQueue& queue)
{
    return queue.claimed.load(std::memory_order_relaxed) < queue.pushed.load();
}

// Claims the next item; false once the queue closes with nothing left.
bool next_item(Worker& worker, unsigned long* number)
{
    OrderedQueue& queue = *worker.queue;
    for (int spins = 0;; ++spins) {
        unsigned long n = queue.claimed.load(std::memory_order_relaxed);
        if (n < queue.pushed.load()) {  // pairs with the store of pushed in queue_push
            if (queue.claimed.compare_exchange_weak(n, n + 1)) {
                // More were handed over than this worker takes: pass the
                // wake-up on.
                if (queue.idle_workers.load() > 0 && queue.pushed.load() - n > wake_batch)
                    wake_one_worker(queue);
                *number = n;
                return true;
            }
            continue;
        }
        if (queue.closing.load())
            return false;
        if (spins < queue.spins.worker) {
            relax();
            continue;
        }
        count(queue.worker_sleeps);
        queue.idle_workers.fetch_add(1);  // pairs with the load of idle_workers in queue_push
        // A wake-up left standing keeps the wait from blocking: the first
        // worker here takes it, so none sleeps through one.
        while (!claimable(queue) && !queue.closing.load()) {
            atomic_wait(queue.wake_ups, 0);
            take_wake_up(queue);
        }
        queue.idle_workers.fetch_sub(1);
        spins = 0;
    }
}

void leave(const OrderedQueue& queue)
{
    if (queue.hooks.leave != nullptr)
        queue.hooks.leave(queue.hooks.context);
}

// A hint thread may still read the claimed item of `slot`: it is not to be
// completed before that is over. A hint is mostly over at once, but one
// that opens a file on a cold disk may take milliseconds.
void wait_for_hints(const OrderedQueue& queue, Slot& slot)
{
    for (int spins = 0;; ++spins) {
        int hinting = slot.hinting.load();  // pairs with the fetch_add in hint_one
        if (hinting == 0)
            return;
        if (spins < queue.spins.hint)
            relax();
        else
            atomic_wait(slot.hinting, hinting);
    }
}

void work(void* context)
{
    Worker& worker = *static_cast<Worker*>(context);
    OrderedQueue& queue = *worker.queue;
    unsigned long n;
    while (next_item(worker, &n)) {
        Slot& slot = queue.slots[n % queue_window];
        wait_for_hints(queue, slot);
        QueueTask task{&queue, worker.index, n};
        QueueResult result{nullptr, 0};
        if (slot.work)
            result = queue.hooks.work(queue.hooks.context, task);
        if (result.size > queue_record_limit) {
            lend_result(worker, slot, n, result);
            continue;
        }
        keep_result(worker, slot, result);
        slot.state.store(slot_done);  // pairs with the loads in wait_for and complete_oldest
        wake_producer(queue, slot, n);
    }
    leave(queue);
}

// Hints item n if no worker has it yet; whether it needed nothing.
bool hint_one(OrderedQueue& queue, unsigned long n)
{
    Slot& slot = queue.slots[n % queue_window];
    // A count, not a flag: a hint thread that took n long ago may come here
    // when the slot holds a later item that another hint thread reads now,
    // and must not end the other's claim when it finds n gone.
    slot.hinting.fetch_add(1);  // pairs with the load in work
    bool cached = true;
    if (queue.claimed.load() <= n) {
        count(queue.hints);
        int now = queue.hinting_now.fetch_add(1, std::memory_order_relaxed) + 1;
        int most = queue.most_hinting.load(std::memory_order_relaxed);
        while (now > most && !queue.most_hinting.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
        }
        cached = queue.hooks.hint(queue.hooks.context, n);
        queue.hinting_now.fetch_sub(1, std::memory_order_relaxed);
    }
    if (slot.hinting.fetch_sub(1) == 1)
        atomic_wake_all(slot.hinting);  // a worker may wait in wait_for_hints
    return cached;
}

void hint(void* context)
{
    OrderedQueue& queue = *static_cast<Hinter*>(context)->queue;
    int cached_in_a_row = 0;
    while (!queue.closing.load()) {
        unsigned long claimed = queue.claimed.load();
        unsigned long n = queue.hinted.load();
        const HintReach& reach = queue.reach;
        if (n < claimed + reach.gap) {
            queue.hinted.compare_exchange_weak(n, claimed + reach.gap);
            continue;
        }
        unsigned long pushed = queue.pushed.load();  // pairs with the store in queue_push: the payload is there
        unsigned long limit = claimed + reach.ahead < pushed ? claimed + reach.ahead : pushed;
        if (queue.producer_works && cached_in_a_row >= queue.ending_run) {
            leave(queue);
            queue.hinters_running.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        bool sampling = cached_in_a_row >= cached_run;
        if (n >= limit) {
            thread_nap(sampling ? reach.sampling_nap_us : reach.nap_us);
            continue;
        }
        unsigned long next = sampling ? n + sample_every : n + 1;
        if (!queue.hinted.compare_exchange_weak(n, next))
            continue;
        queue_pause_after_hint_claim(n);
        cached_in_a_row = hint_one(queue, n) ? cached_in_a_row + 1 : 0;
    }
    leave(queue);
}

void stop_threads(OrderedQueue& queue)
{
    queue.closing.store(true);
    // One for each worker: a worker that takes one of them then sees the
    // queue closing, and no late one can find them all taken and sleep.
    queue.wake_ups.fetch_add(most_workers);
    atomic_wake_all(queue.wake_ups);
    for (int i = 0; i < queue.started; ++i) {
        thread_join(queue.workers[i]->thread);
        unmake(queue.workers[i]);
    }
    for (int i = 0; i < queue.hinters_made; ++i) {
        if (queue.hinters[i]->live)
            thread_join(queue.hinters[i]->thread);
        unmake(queue.hinters[i]);
    }
}

// Sleeps until slot n, the oldest, changes from `state`.
void wait_for(OrderedQueue& queue, Slot& slot, unsigned long n, int state)
{
    for (int spins = 0; spins < queue.spins.producer; ++spins) {
        if (slot.state.load() != state)
            return;
        relax();
    }
    count(queue.producer_sleeps);
    queue.awaited.store(n);  // pairs with the load in wake_producer
    while (slot.state.load() == state)
        atomic_wait(slot.state, state);
    queue.awaited.store(nobody);
}

void complete_slot(OrderedQueue& queue, Slot& slot, unsigned long n)
{
    queue.hooks.complete(queue.hooks.context, n, slot.result, slot.size);
    if (slot.lent) {
        Worker& worker = *queue.workers[slot.worker];
        worker.lent_back.store(n + 1);  // pairs with the load in lend_result
        atomic_wake_one(worker.lent_back);
    } else if (slot.worker >= 0) {
        Arena& arena = queue.workers[slot.worker]->arena;
        arena.given_back.store(slot.arena_end);  // pairs with the load in keep_result
        if (arena.waiting.load())
            atomic_wake_one(arena.given_back);
    }
    slot.state.store(slot_free, std::memory_order_relaxed);
    queue.completed = n + 1;
}

bool start_hinter(OrderedQueue& queue, Hinter& hinter)
{
    queue.hinters_running.fetch_add(1, std::memory_order_relaxed);
    if (thread_start(&hinter.thread, hint, &hinter, stack_size) != 0) {
        queue.hinters_running.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    hinter.live = true;
    return true;
}

// Without workers: starts the hint threads, none of which runs now (after
// the first time, with a longer run to end on); whether any runs.
bool start_hinters(OrderedQueue& queue)
{
    for (int i = 0; i < queue.hinters_made; ++i) {
        Hinter& hinter = *queue.hinters[i];
        if (hinter.live)
            thread_join(hinter.thread);
        hinter.live = false;
    }
    // Joined: no hint thread reads ending_run now.
    if (queue.hinter_starts++ > 0)
        queue.ending_run = queue.ending_run * 2 < most_cached_run ? queue.ending_run * 2 : most_cached_run;
    bool any = false;
    for (int i = 0; i < queue.hinters_made; ++i)
        any = start_hinter(queue, *queue.hinters[i]) || any;
    return any;
}

// Without workers: the producer claims item n, the oldest, as a worker
// would, does its work and leaves the result in the slot.
void work_on_producer(OrderedQueue& queue, Slot& slot, unsigned long n)
{
    queue.claimed.store(n + 1);  // pairs with the load of claimed in hint_one
    wait_for_hints(queue, slot);
    QueueTask task{&queue, 0, n};
    QueueResult result{nullptr, 0};
    if (slot.work)
        result = queue.hooks.work(queue.hooks.context, task);
    slot.result = result.data;
    slot.size = result.size;
}

// Completes the oldest item if it is done, or waits for it when `wait`
// (without workers: does its work when `wait`).
bool complete_oldest(OrderedQueue& queue, bool wait)
{
    unsigned long n = queue.completed;
    if (n == queue.pushed.load(std::memory_order_relaxed))
        return false;
    Slot& slot = queue.slots[n % queue_window];
    if (queue.producer_works) {
        if (!wait)
            return false;
        work_on_producer(queue, slot, n);
        complete_slot(queue, slot, n);
        return true;
    }
    for (;;) {
        int state = slot.state.load();  // pairs with the worker's stores of the state
        if (state == slot_done)
            break;
        if (state == slot_sink_wanted) {
            slot.state.store(slot_sink_held);  // pairs with the load in queue_hold_sink
            atomic_wake_one(slot.state);
            state = slot_sink_held;
        }
        if (!wait)
            return false;
        if (state == slot_queued && queue.idle_workers.load() > 0 && claimable(queue))
            wake_one_worker(queue);  // the item may be one no awake worker is left to take
        wait_for(queue, slot, n, state);
    }
    complete_slot(queue, slot, n);
    return true;
}

}  // namespace

OrderedQueue* queue_start(int workers, int hinters, const QueueHooks& hooks, QueueWaits waits)
{
    bool producer_works = workers <= 0;
    if (producer_works && (hinters <= 0 || hooks.hint == nullptr))
        return nullptr;
    OrderedQueue* queue = make<OrderedQueue>();
    if (queue == nullptr)
        return nullptr;
    queue->hooks = hooks;
    if (waits == QueueWaits::sleep_at_once || producer_works)
        queue->spins = Spins{0, 0, 0};
    if (producer_works) {
        queue->producer_works = true;
        queue->reach = inline_reach;
    }
    for (int i = 0; i < workers && i < most_workers; ++i) {
        Worker* worker = make<Worker>();
        if (worker == nullptr)
            break;
        worker->queue = queue;
        worker->index = queue->started;
        // Touched whole before the thread starts, so that the memory a run
        // takes grows neither with the results it meets nor with how soon
        // its threads get going.
        std::memset(worker->arena.bytes, 0, arena_size);
        // Counted before the thread runs: a full arena is found by index.
        queue->workers[queue->started++] = worker;
        if (thread_start(&worker->thread, work, worker, stack_size) != 0) {
            queue->workers[--queue->started] = nullptr;
            unmake(worker);
            break;
        }
    }
    if (queue->started == 0 && !producer_works) {
        unmake(queue);
        return nullptr;
    }
    // Without workers the hint threads start when the producer asks.
    for (int i = 0; hooks.hint != nullptr && i < hinters && i < most_hinters; ++i) {
        Hinter* hinter = make<Hinter>();
        if (hinter == nullptr)
            break;
        hinter->queue = queue;
        queue->hinters[queue->hinters_made++] = hinter;
        if (!producer_works && !start_hinter(*queue, *hinter)) {
            unmake(hinter);
            --queue->hinters_made;
            break;
        }
    }
    // Without a hint thread, a producer that works alone gains nothing
    // from the queue: the caller does better in turn.
    if (producer_works && queue->hinters_made == 0) {
        unmake(queue);
        return nullptr;
    }
    return queue;
}

unsigned long queue_reserve(OrderedQueue& queue)
{
    unsigned long n = queue.pushed.load(std::memory_order_relaxed);
    while (n - queue.completed >= queue_window)
        complete_oldest(queue, true);
    return n;
}

void queue_push(OrderedQueue& queue, bool work)
{
    unsigned long n = queue.pushed.load(std::memory_order_relaxed);
    Slot& slot = queue.slots[n % queue_window];
    slot.result = nullptr;
    slot.size = 0;
    slot.worker = -1;
    slot.lent = false;
    // An item without work still goes through a worker, which marks it done:
    // every item is claimed, and so none is completed, and its slot used
    // again, while a worker may still look at it.
    slot.work = work;
    slot.state.store(slot_queued, std::memory_order_relaxed);
    queue.pushed.store(n + 1);  // pairs with the loads of pushed in next_item and hint
    if (queue.producer_works) {
        // With hint threads, a window behind, for them to ready; without,
        // each item at once, as in turn, while what the kernel and the walk
        // just touched is still in the processor's caches.
        bool hinting = queue.hinters_running.load(std::memory_order_relaxed) > 0;
        unsigned long lead = hinting ? queue_window - 1 : 0;
        while (n + 1 - queue.completed > lead)
            complete_oldest(queue, true);
        return;
    }
    if (queue.idle_workers.load() > 0 && n + 1 - queue.claimed.load() >= wake_batch)
        wake_one_worker(queue);
    while (complete_oldest(queue, false)) {
    }
}

bool queue_complete_oldest(OrderedQueue& queue) { return complete_oldest(queue, true); }

void queue_drain(OrderedQueue& queue)
{
    while (complete_oldest(queue, true)) {
    }
}

void queue_stop(OrderedQueue* queue)
{
    if (queue == nullptr)
        return;
    queue_drain(*queue);
    stop_threads(*queue);
    unmake(queue);
}

void queue_hold_sink(QueueTask& task)
{
    OrderedQueue& queue = *task.queue;
    Slot& slot = queue.slots[task.number % queue_window];
    count(queue.sink_holds);
    if (queue.producer_works)
        return;  // the producer itself, which has completed every earlier item
    slot.state.store(slot_sink_wanted);  // pairs with the load in complete_oldest
    wake_producer(queue, slot, task.number);
    for (int spins = 0; spins < queue.spins.worker; ++spins) {
        if (slot.state.load() == slot_sink_held)
            return;
        relax();
    }
    while (slot.state.load() != slot_sink_held)  // pairs with the store in complete_oldest
        atomic_wait(slot.state, slot_sink_wanted);
}

bool queue_hints_running(const OrderedQueue& queue)
{
    return queue.hinters_running.load(std::memory_order_relaxed) > 0;
}

bool queue_start_hints(OrderedQueue& queue)
{
    if (!queue.producer_works)
        return false;
    return queue_hints_running(queue) || start_hinters(queue);
}

QueueCounts queue_counts(const OrderedQueue& queue)
{
    QueueCounts counts;
    counts.producer_sleeps = queue.producer_sleeps.load(std::memory_order_relaxed);
    counts.worker_sleeps = queue.worker_sleeps.load(std::memory_order_relaxed);
    counts.arena_waits = queue.arena_waits.load(std::memory_order_relaxed);
    counts.sink_holds = queue.sink_holds.load(std::memory_order_relaxed);
    counts.wake_ups = queue.wake_ups_sent.load(std::memory_order_relaxed);
    counts.hints = queue.hints.load(std::memory_order_relaxed);
    counts.most_hinting = queue.most_hinting.load(std::memory_order_relaxed);
    return counts;
}
