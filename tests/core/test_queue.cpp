/*
 * Tests the bounded blocking queue: a put links a caller-owned entry that carries a data pointer,
 * takes hand the data back in put order, and drain, shutdown, wake and notify change what blocking
 * and non-blocking calls return. The fixture sets up a queue bounded at 150 for each test and
 * destroys it afterwards. Every Item it puts stays alive in items until then, because the queue
 * links the Item's own entry. Blocking is checked from a second thread started with startedAsync:
 * a short timeout shows that a call is still waiting, and a long one shows that it returned.
 */
#include "core/blockingqueue.h"

#include "threadtestutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace {

// The queue links entry, so an Item must outlive its place in the queue; value identifies the Item
// when it is taken back.
struct Item {
    BLOCKING_QUEUE_ENTRY entry;
    int value;
};

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(blockingQueueInit(&queue, 150), 0); }
    void TearDown() override { blockingQueueDestroy(&queue); }

    // Each Item sits in a unique_ptr, so its address, and with it the entry the queue links, stays
    // fixed when the vector grows.
    int put(int value)
    {
        items.push_back(std::make_unique<Item>());
        items.back()->value = value;
        return blockingQueuePut(&queue, items.back().get(), &items.back()->entry);
    }
    // Puts an Item whose value stays 0 through the reserving put; the extra bound, counter and new
    // held value pass straight through, and the result comes back unchanged so tests can check
    // refusals.
    int putReserved(int extraBound, uint8_t* counter, uint8_t newHeld)
    {
        items.push_back(std::make_unique<Item>());
        return blockingQueuePutReserved(&queue, items.back().get(), &items.back()->entry, extraBound, counter,
                                        newHeld);
    }
    // Stops at the first put that fails and returns its code; values run 0..count-1 so order can
    // be checked on the way out.
    int fill(int count)
    {
        for (int i = 0; i < count; i++) {
            int result = put(i);
            if (result != QUEUE_OK) {
                return result;
            }
        }
        return QUEUE_OK;
    }

    BLOCKING_QUEUE queue;
    std::vector<std::unique_ptr<Item>> items;
};

TEST_F(QueueTest, PlainPutsStopAtTheBound)
{
    // 150 plain puts fill the bound exactly; the 151st is refused and not counted in the size.
    EXPECT_EQ(fill(150), QUEUE_OK);
    EXPECT_EQ(put(150), QUEUE_BOUND_EXCEEDED);
    EXPECT_EQ(blockingQueueSize(&queue), 150);
}

TEST_F(QueueTest, ReservedSlotsShrinkPlainRoomAndExtendTheReservingCaller)
{
    // Three keys held down, each reserving a slot for its release.
    uint8_t held[3] = {0, 0, 0};
    // Each counter goes from 0 to 1, and each such change adds one reservation.
    for (uint8_t& counter : held) {
        ASSERT_EQ(putReserved(32, &counter, 1), QUEUE_OK);
        EXPECT_EQ(counter, 1);
    }
    EXPECT_EQ(queue.reservedCount, 3);

    // Plain puts stop at 147 queued entries.
    while (put(0) == QUEUE_OK) {
    }
    EXPECT_EQ(blockingQueueSize(&queue), 147);

    // A reserved put that keeps its counter goes on while fewer than 179 are
    // queued (bound 150 + 32 extra - 3 reserved).
    while (putReserved(32, &held[0], 1) == QUEUE_OK) {
    }
    EXPECT_EQ(blockingQueueSize(&queue), 179);

    // Releasing a key gives its slot back.
    ASSERT_NE(blockingQueueFlush(&queue), nullptr);
    // The flush empties the queue so there is room again; moving held[1] from 1 to 0 gives up one
    // reservation, leaving 2.
    ASSERT_EQ(putReserved(32, &held[1], 0), QUEUE_OK);
    EXPECT_EQ(held[1], 0);
    EXPECT_EQ(queue.reservedCount, 2);

    // A refused reserved put changes neither the counter nor the reservations.
    EXPECT_EQ(fill(147), QUEUE_OK);
    // After the flush one entry is queued, so 147 plain puts make 148, the plain limit of 150 - 2
    // reserved. A reserved put with no extra room then has limit 150 + 0 - 2 = 148 and is refused.
    EXPECT_EQ(putReserved(0, &held[1], 1), QUEUE_BOUND_EXCEEDED);
    EXPECT_EQ(held[1], 0);
    EXPECT_EQ(queue.reservedCount, 2);

    // Without a counter the reservations stay as they are.
    EXPECT_EQ(putReserved(32, nullptr, 5), QUEUE_OK);
    // The put above went through because its limit is 150 + 32 - 2 = 180 with 148 queued.
    EXPECT_EQ(queue.reservedCount, 2);
}

enum class QueueState { Running, Draining, Shutdown };

// One row per queue state and queued count, holding the result expected from each of the four
// operations on a fresh queue set up that way.
struct StateCase {
    const char* name;
    QueueState state;
    int queued;
    int put;
    int peek;
    int tryTake;
    int take;   // -1: take would block (not run)
};

TEST_F(QueueTest, ResultsOfEveryOperationByState)
{
    // Read across: draining still hands out what is queued but refuses new puts, and an empty
    // draining queue interrupts; shutdown interrupts everything, even with entries left.
    const StateCase cases[] = {
        {"running, empty", QueueState::Running, 0, QUEUE_OK, QUEUE_EMPTY, QUEUE_EMPTY, -1},
        {"running, two queued", QueueState::Running, 2, QUEUE_OK, QUEUE_OK, QUEUE_OK, QUEUE_OK},
        {"draining, empty", QueueState::Draining, 0, QUEUE_INTERRUPTED, QUEUE_INTERRUPTED, QUEUE_INTERRUPTED,
         QUEUE_INTERRUPTED},
        {"draining, two queued", QueueState::Draining, 2, QUEUE_INTERRUPTED, QUEUE_OK, QUEUE_OK, QUEUE_OK},
        {"shut down, empty", QueueState::Shutdown, 0, QUEUE_INTERRUPTED, QUEUE_INTERRUPTED, QUEUE_INTERRUPTED,
         QUEUE_INTERRUPTED},
        {"shut down, two queued", QueueState::Shutdown, 2, QUEUE_INTERRUPTED, QUEUE_INTERRUPTED,
         QUEUE_INTERRUPTED, QUEUE_INTERRUPTED},
    };
    enum Operation { Put, Peek, TryTake, Take };
    for (const StateCase& c : cases) {
        for (int op = Put; op <= Take; op++) {
            int expected = op == Put ? c.put : op == Peek ? c.peek : op == TryTake ? c.tryTake : c.take;
            // A blocking take on an empty running queue would never return, so that case is
            // skipped.
            if (expected < 0) {
                continue;
            }
            // Each operation gets its own queue with bound 10, so the outcome of one cannot affect
            // the next; stored has room for the largest queued count, 2.
            BLOCKING_QUEUE q;
            ASSERT_EQ(blockingQueueInit(&q, 10), 0);
            Item stored[2] = {};
            for (int i = 0; i < c.queued; i++) {
                stored[i].value = 100 + i;
                ASSERT_EQ(blockingQueuePut(&q, &stored[i], &stored[i].entry), QUEUE_OK);
            }
            if (c.state == QueueState::Draining) {
                blockingQueueSignalDrain(&q);
            } else if (c.state == QueueState::Shutdown) {
                blockingQueueSignalShutdown(&q);
            }

            Item extra = {};
            void* data = nullptr;
            int result = op == Put       ? blockingQueuePut(&q, &extra, &extra.entry)
                         : op == Peek    ? blockingQueuePeek(&q, &data)
                         : op == TryTake ? blockingQueueTryTake(&q, &data)
                                         : blockingQueueTake(&q, &data);
            EXPECT_EQ(result, expected) << c.name << ", operation " << op;
            if (op != Put && result == QUEUE_OK) {
                EXPECT_EQ(data, &stored[0]) << c.name << ", operation " << op;
                // Peek leaves both entries queued; a try-take or take removes the first one,
                // leaving one.
                int left = op == Peek ? 2 : 1;
                EXPECT_EQ(blockingQueueSize(&q), left) << c.name << ", operation " << op;
            }
            blockingQueueDestroy(&q);
        }
    }
}

TEST_F(QueueTest, DrainingQueueHandsOutWhatItHoldsInOrderThenInterrupts)
{
    ASSERT_EQ(fill(2), QUEUE_OK);
    blockingQueueSignalDrain(&queue);
    void* data = nullptr;
    ASSERT_EQ(blockingQueueTake(&queue, &data), QUEUE_OK);
    EXPECT_EQ(((Item*)data)->value, 0);
    ASSERT_EQ(blockingQueueTake(&queue, &data), QUEUE_OK);
    EXPECT_EQ(((Item*)data)->value, 1);
    EXPECT_EQ(blockingQueueTake(&queue, &data), QUEUE_INTERRUPTED);
}

TEST_F(QueueTest, BlockedTakeWakesForAPutAndForShutdown)
{
    auto taker = startedAsync([this] {
        void* data = nullptr;
        int result = blockingQueueTake(&queue, &data);
        return std::make_pair(result, data);
    });
    // 50 ms without a result shows the take is blocked on the empty queue; the put of 7 must then
    // wake it with that item.
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(put(7), QUEUE_OK);
    ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [result, data] = taker.get();
    EXPECT_EQ(result, QUEUE_OK);
    EXPECT_EQ(((Item*)data)->value, 7);

    auto waiter = startedAsync([this] {
        void* ignored = nullptr;
        return blockingQueueTake(&queue, &ignored);
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Shutdown must wake a take that is already waiting, not only refuse later calls.
    blockingQueueSignalShutdown(&queue);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), QUEUE_INTERRUPTED);
}

TEST_F(QueueTest, WakeReleasesExactlyOneTake)
{
    auto taker = startedAsync([this] {
        void* data = nullptr;
        return blockingQueueTake(&queue, &data);
    });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The woken take returns QUEUE_USER_WAKE with nothing taken.
    blockingQueueWake(&queue);
    ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(taker.get(), QUEUE_USER_WAKE);

    // The wake is used up: the next take blocks again until an entry comes.
    auto next = startedAsync([this] {
        void* data = nullptr;
        return blockingQueueTake(&queue, &data);
    });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(put(1), QUEUE_OK);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(next.get(), QUEUE_OK);

    // Try-take and peek do not consume a wake.
    blockingQueueWake(&queue);
    void* data = nullptr;
    // A wake set while nobody waits is kept: the try-take leaves it in place, so the next blocking
    // take returns QUEUE_USER_WAKE at once instead of waiting.
    EXPECT_EQ(blockingQueueTryTake(&queue, &data), QUEUE_EMPTY);
    EXPECT_EQ(blockingQueueTake(&queue, &data), QUEUE_USER_WAKE);
}

TEST_F(QueueTest, AQuietPutWakesNoWaiterUntilNotified)
{
    // blockingQueueWaitNonEmpty waits for entries without taking any.
    auto waiter = startedAsync([this] { return blockingQueueWaitNonEmpty(&queue); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    items.push_back(std::make_unique<Item>());
    // The quiet put links the entry without waking waiters; its trailing arguments match the
    // reserving put's, here zero and null.
    ASSERT_EQ(blockingQueuePutQuiet(&queue, items.back().get(), &items.back()->entry, 0, nullptr, 0), QUEUE_OK);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the quiet put woke the waiter";
    // Notify sends the wake-up the quiet put held back, so the waiter now sees the one entry.
    blockingQueueNotify(&queue);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), QUEUE_OK);
    EXPECT_EQ(blockingQueueSize(&queue), 1) << "waiting takes nothing";

    // Draining: a waiter returns at once while entries are left, then is
    // interrupted.
    blockingQueueSignalDrain(&queue);
    EXPECT_EQ(blockingQueueWaitNonEmpty(&queue), QUEUE_OK);
    void* data = nullptr;
    ASSERT_EQ(blockingQueueTryTake(&queue, &data), QUEUE_OK);
    EXPECT_EQ(blockingQueueWaitNonEmpty(&queue), QUEUE_INTERRUPTED);
}

TEST_F(QueueTest, FlushAndDestroyHandBackTheChainInOrder)
{
    ASSERT_EQ(fill(3), QUEUE_OK);
    // Flush detaches the whole chain, oldest first, linked through next and ending in null; the
    // entries still belong to the fixture's Items.
    BLOCKING_QUEUE_ENTRY* chain = blockingQueueFlush(&queue);
    std::vector<int> values;
    for (BLOCKING_QUEUE_ENTRY* e = chain; e != nullptr; e = e->next) {
        values.push_back(((Item*)e->data)->value);
    }
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(blockingQueueSize(&queue), 0);

    // The queue stays usable after a flush.
    void* data = nullptr;
    EXPECT_EQ(blockingQueueTryTake(&queue, &data), QUEUE_EMPTY);
    ASSERT_EQ(fill(2), QUEUE_OK);
    EXPECT_EQ(blockingQueueTryTake(&queue, &data), QUEUE_OK);
    EXPECT_EQ(((Item*)data)->value, 0);

    BLOCKING_QUEUE q;
    ASSERT_EQ(blockingQueueInit(&q, 4), 0);
    Item left = {};
    left.value = 42;
    ASSERT_EQ(blockingQueuePut(&q, &left, &left.entry), QUEUE_OK);
    // Destroy also hands back whatever is still queued, here the single entry of left, so the
    // caller can deal with it.
    BLOCKING_QUEUE_ENTRY* rest = blockingQueueDestroy(&q);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->data, &left);
    EXPECT_EQ(rest->next, nullptr);
}

}
