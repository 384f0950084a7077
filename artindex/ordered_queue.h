#pragma once

#include <cstddef>

// An ordered-completion queue: one producer thread hands over items in an
// order, a few worker threads do their work in any order, and the producer
// completes them (hands each one's result to its sink) strictly in the order
// they were handed over, whatever finished first.
//
// Who calls what:
// - The producer (the thread that started the queue) alone calls
//   queue_reserve, queue_push, queue_complete_oldest, queue_drain and
//   queue_stop; QueueHooks::complete runs on it, in item order.
// - Workers run QueueHooks::work; inside it, and only there, a worker may
//   call queue_hold_sink for the item it works on.
// - Hint threads run QueueHooks::hint for items ahead of the workers.
//
// Results. A worker's result is copied into that worker's own arena, a ring
// of variable-sized records: a worker takes items in increasing order and
// the producer completes them in increasing order, so each arena is given
// back in the order it was taken, and records of any size up to
// queue_record_limit pass without a wait for anything but room. A result
// that may grow beyond that takes the sink instead (queue_hold_sink): the
// worker waits until every earlier item is completed, and then writes to
// the sink itself until its work returns. A larger result returned all the
// same is not copied but lent: the worker waits until the producer has
// completed its item before it works again.
//
// A slot (one item in flight; the window holds queue_window of them):
//
//   state        set by    to                 when
//   free         producer  queued             queue_push
//   queued       worker    done               its work returned (or it had none); result in the arena
//   queued       worker    sink_wanted        queue_hold_sink
//   sink_wanted  producer  sink_held          every earlier item completed
//   sink_held    worker    done               its work returned
//   done         producer  free               completed: hook run, arena given back
//
// Memory ordering. The handshakes below pair a store with a load; all of
// them are sequentially consistent, because each sleeper announces itself
// in one atomic and then checks another, while its waker changes the second
// and then checks the first (a store followed by a load of a different
// location, which acquire and release alone do not order):
// - The producer publishes an item's payload and result slot before the
//   seq_cst store of `pushed`; a worker's load of `pushed` in its claim sees
//   them. Workers going to sleep raise `idle_workers` and then read
//   `pushed`; the producer stores `pushed` and then reads `idle_workers`:
//   one of the two always sees the other. Wake-ups are batched, though: the
//   producer wakes a sleeping worker only once a batch of unclaimed items
//   (wake_batch, 16) has piled up, and a worker that claims an item passes
//   the wake-up on while more than a batch is left. So up to a batch less
//   one may wait with every worker asleep while the producer goes on with
//   its own work (listing a directory, say); once it waits for the oldest
//   item it wakes one worker itself, and queue_drain and queue_stop
//   therefore always finish.
// - Only one wake-up is sent at a time (outside shutdown, which sends one
//   for each worker): it stands in `wake_ups` until a worker in its
//   sleeping loop takes it (the one woken, or one just arriving), and a
//   worker blocks only while none stands, so none is lost. A sender that
//   finds one standing sends none, having stored `pushed` before it read
//   `wake_ups`; the worker that takes the standing one changes `wake_ups`
//   and then reads `pushed`, and so sees that push.
// - A worker writes its result and the item's own fields before the store
//   of done (or sink_wanted) in the slot's state; the producer's load of the
//   state sees them. The producer, about to sleep, stores the number it
//   waits for in `awaited` and then reads the state; the worker stores the
//   state and then reads `awaited` to decide whether to wake it.
// - The producer's store of sink_held comes after its last use of the sink
//   (the previous item's complete); the worker's load of sink_held pairs
//   with it. The worker's store of done comes after its last use of the
//   sink; the producer's load of done pairs with it. So the producer never
//   touches the sink while a worker holds it: a slot may turn sink_wanted
//   while items before it are still in flight, but the producer makes it
//   sink_held only once it is the oldest, and completes nothing else until
//   it is done.
// - An arena's `given_back` is stored by the producer after it has written
//   the record out; the worker's load of it, before it writes over the
//   record, pairs with it. A worker's `lent_back`, for a lent result, is
//   stored by the producer after its complete and loaded by the worker
//   before it works again. A worker short of room raises the arena's
//   `waiting` before it reads `given_back`; the producer stores
//   `given_back` and then reads `waiting`.
// - A hint thread adds one to a slot's `hinting` and then reads `claimed`;
//   a worker that claimed the item reads `hinting` and waits for it to be
//   0, so that the item is never completed, and its payload never reused,
//   while a hint thread still reads it. `hinting` counts the hint threads
//   in the slot, because one of them may come late, for an item completed
//   while it was preempted, and find another hint thread reading the item
//   that now has the slot: it must leave that one's claim standing.
//
// Without workers. A queue started with no worker but hint threads is the
// form for one processor, where a worker would only take it from the
// producer: the producer does each item's work itself, in order, when it
// completes the item (while hint threads run, once the window is full or
// when it waits for the oldest, so that they have up to a window of items
// ahead of it to ready; else at once). It claims the item as a worker would
// (the same store of `claimed` and wait for `hinting`), and queue_hold_sink
// returns at once: every earlier item is completed by then. The hint
// threads start when the producer asks (queue_start_hints) and end by
// themselves once they find a run of items that needed no hint: the
// producer may then do its items without the queue, after queue_drain.

struct OrderedQueue;

// Items a queue holds at most in flight (handed over, not yet completed).
inline constexpr unsigned long queue_window = 4096;

// The largest result that a worker's arena takes; a larger one should go to
// the sink after queue_hold_sink, or else holds its worker until completed.
inline constexpr std::size_t queue_record_limit = 64 * 1024;

// What a worker works on: item `number` (counted from 0 in the order of
// queue_push), as worker `worker` (0 to workers - 1).
struct QueueTask {
    OrderedQueue* queue;
    int worker;
    unsigned long number;
};

struct QueueResult {
    const char* data;  // in the worker's own memory, until its work is called again
    std::size_t size;  // any; beyond queue_record_limit the worker waits for its completion
};

struct QueueHooks {
    void* context;
    // Does the work of an item and gives its result.
    QueueResult (*work)(void* context, QueueTask& task);
    // Hands an item's result to the sink, on the producer, in item order.
    void (*complete)(void* context, unsigned long number, const char* result, std::size_t size);
    // Readies an item ahead of its worker (may be null): true when it needed
    // nothing, so that a run of such items makes the hint threads slow down.
    bool (*hint)(void* context, unsigned long number);
    // Runs on each worker and hint thread as it ends (may be null).
    void (*leave)(void* context);
};

// How often the threads waited: for tests and measurements.
struct QueueCounts {
    unsigned long long producer_sleeps = 0;  // the producer slept on the oldest item
    unsigned long long worker_sleeps = 0;    // a worker slept for want of items
    unsigned long long arena_waits = 0;      // a worker waited for room in its arena
    unsigned long long sink_holds = 0;       // a worker took the sink
    unsigned long long wake_ups = 0;         // a wake-up was sent to the sleeping workers
    unsigned long long hints = 0;            // hint hooks called
    int most_hinting = 0;                    // the most hint hooks running at once
};

// How a thread that finds nothing to do waits: polling a little first,
// which pays where each thread has a processor of its own, or going to
// sleep at once, where the polls would spend a CPU quota that the working
// threads need.
enum class QueueWaits { spin_first, sleep_at_once };

// A queue with up to `workers` worker threads (and `hinters` hint threads
// when hooks.hint is set). Null when no worker could be started or memory
// is short; threads that cannot be started only make it smaller. With no
// workers, the producer does the work itself and the queue needs at least
// one hint thread (else null): see "Without workers" above.
OrderedQueue* queue_start(int workers, int hinters, const QueueHooks& hooks,
                          QueueWaits waits = QueueWaits::spin_first);

// The number the next item will get, once the window has room for it:
// completes the oldest items, waiting for them, until it has. The payload of
// the item (kept by the caller, at the number modulo queue_window) may be
// written until queue_push.
unsigned long queue_reserve(OrderedQueue& queue);

// Hands over the item queue_reserve numbered, for a worker's work when
// `work`, else to be completed with an empty result in its turn (a worker
// still passes it on, without calling the hook). Then completes what is
// done without waiting.
void queue_push(OrderedQueue& queue, bool work);

// Completes the oldest item, waiting for it; false when none is in flight.
bool queue_complete_oldest(OrderedQueue& queue);

// Completes every item handed over.
void queue_drain(OrderedQueue& queue);

// Completes every item handed over, stops the threads and frees the queue.
void queue_stop(OrderedQueue* queue);

// In a worker's work: waits until every item before the task's is
// completed; from then until the work returns, the sink is the worker's.
void queue_hold_sink(QueueTask& task);

// Without workers: whether a hint thread runs.
bool queue_hints_running(const OrderedQueue& queue);

// Without workers: starts the hint threads if none runs; whether any now
// does. (With workers they run from the start, and this is false.)
bool queue_start_hints(OrderedQueue& queue);

QueueCounts queue_counts(const OrderedQueue& queue);
