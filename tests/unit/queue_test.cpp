// The per-stream packet FIFO: bounds, compaction, ownership of references.
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "core/av.h"
#include "engine/engine.h"

namespace {

// Drives the kova_q packet FIFO through push, pop, clear and free, and checks its fields after
// each step. Test packets carry a 16-byte payload and a pts that serves as their identity, so
// order and slot positions can be read back as numbers. A push shares the payload with the caller,
// which keeps its own packet, while a popped packet belongs to whoever popped it. Reference counts
// therefore show whether the queue gave back what it held. The wrappers free their packet or queue
// at scope end, so a failed ASSERT leaks neither.
struct packet {
    AVPacket *p = av_packet_alloc();
    explicit packet(int64_t pts)
    {
        if (p && av_new_packet(p, 16) == 0) p->pts = pts;
    }
    ~packet() { av_packet_free(&p); }
    packet(const packet &) = delete;
    packet &operator=(const packet &) = delete;
    // Counts the holders of the payload: 1 means this packet alone, and 0 means the allocation
    // failed or there is no buffer.
    int refs() const { return p && p->buf ? av_buffer_get_ref_count(p->buf) : 0; }
};

struct queue {
    kova_q q{};
    explicit queue(int32_t capacity) { kova_q_init(&q, capacity); }
    ~queue() { kova_q_free(&q); }
    queue(const queue &) = delete;
    kova_q *operator->() { return &q; }
    kova_q *get() { return &q; }
    // pts of the packet in each slot, -1 for an empty slot
    std::vector<int64_t> slots() const
    {
        std::vector<int64_t> out;
        // Walks the whole array and not just head to tail, so a pointer left behind in a vacated
        // slot would show up.
        for (int32_t i = 0; i < q.capacity; i++) out.push_back(q.items[i] ? q.items[i]->pts : -1);
        return out;
    }
};

// pts of a popped packet, which the caller owns; -1 for none.
int64_t pop_pts(kova_q *q)
{
    AVPacket *p = kova_q_pop(q);
    if (!p) return -1;
    int64_t pts = p->pts;
    av_packet_free(&p);
    return pts;
}

struct init_case {
    int32_t asked;
    int32_t slots;
};

class QueueInit : public testing::TestWithParam<init_case> {};

// An asked capacity of 0 or below falls back to 32 slots, while positive values are taken as they
// are, down to a single slot.
TEST_P(QueueInit, Capacity)
{
    queue q(GetParam().asked);
    ASSERT_NE(q->items, nullptr);
    EXPECT_EQ(q->capacity, GetParam().slots);
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, 0);
    EXPECT_EQ(kova_q_depth(q.get()), 0);
    for (int64_t s : q.slots()) EXPECT_EQ(s, -1);
}

INSTANTIATE_TEST_SUITE_P(Queue, QueueInit,
                         testing::Values(init_case{0, 32}, init_case{-5, 32}, init_case{1, 1}, init_case{4, 4},
                                         init_case{64, 64}));

TEST(Queue, FullRefusesAndCompactsOnlyAtTheEnd)
{
    queue q(4);
    // A deque builds its elements in place and never moves them when growing at the end, which
    // packet needs because it can be neither copied nor moved.
    std::deque<packet> pk;
    for (int i = 0; i < 6; i++) pk.emplace_back(100 + i);
    for (int i = 0; i < 4; i++) ASSERT_EQ(kova_q_push(q.get(), pk[i].p), 0);
    EXPECT_EQ(kova_q_depth(q.get()), 4);
    EXPECT_EQ(kova_q_push(q.get(), pk[4].p), -1);
    EXPECT_EQ(kova_q_depth(q.get()), 4);

    EXPECT_EQ(pop_pts(q.get()), 100);
    // Popping only vacates slot 0; the other packets stay where they are until a push needs the
    // room.
    EXPECT_EQ(q.slots(), (std::vector<int64_t>{-1, 101, 102, 103}));
    // The tail is at the end of the array: the three live packets move to
    // the front and the new one lands in slot 3.
    ASSERT_EQ(kova_q_push(q.get(), pk[4].p), 0);
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, 4);
    EXPECT_EQ(q.slots(), (std::vector<int64_t>{101, 102, 103, 104}));
    for (int64_t want : {101, 102, 103, 104}) EXPECT_EQ(pop_pts(q.get()), want);
    EXPECT_EQ(pop_pts(q.get()), -1);
}

TEST(Queue, DrainingResetsToSlotZero)
{
    queue q(4);
    packet a(1), b(2), c(3);
    ASSERT_EQ(kova_q_push(q.get(), a.p), 0);
    ASSERT_EQ(kova_q_push(q.get(), b.p), 0);
    EXPECT_EQ(pop_pts(q.get()), 1);
    EXPECT_EQ(q->head, 1);
    EXPECT_EQ(pop_pts(q.get()), 2);
    // Head and tail would both stand at 2 here. An empty queue goes back to 0 instead, so the next
    // push lands in slot 0 with nothing to move.
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, 0);
    ASSERT_EQ(kova_q_push(q.get(), c.p), 0);
    EXPECT_EQ(q.slots(), (std::vector<int64_t>{3, -1, -1, -1}));

    EXPECT_EQ(pop_pts(q.get()), 3);

    // Drained as fast as it fills, the queue never runs into its end.
    for (int i = 0; i < 100; i++) {
        // Two packets a round for 100 rounds put 200 through 4 slots, and each pair must again
        // land in slots 0 and 1.
        packet x(1000 + i), y(2000 + i);
        ASSERT_EQ(kova_q_push(q.get(), x.p), 0);
        ASSERT_EQ(kova_q_push(q.get(), y.p), 0);
        EXPECT_EQ(q.slots(), (std::vector<int64_t>{1000 + i, 2000 + i, -1, -1}));
        EXPECT_EQ(pop_pts(q.get()), 1000 + i);
        EXPECT_EQ(pop_pts(q.get()), 2000 + i);
    }
}

TEST(Queue, PopOfEmptyChangesNothing)
{
    queue q(4);
    EXPECT_EQ(kova_q_pop(q.get()), nullptr);
    EXPECT_EQ(q->head, 0);
    EXPECT_EQ(q->tail, 0);
    EXPECT_EQ(q->capacity, 4);
}

TEST(Queue, PacketsAreSharedNotCopied)
{
    queue q(4);
    packet a(7);
    ASSERT_EQ(a.refs(), 1);
    ASSERT_EQ(kova_q_push(q.get(), a.p), 0);
    // The caller keeps its packet; the queue holds a second reference to the
    // same payload.
    ASSERT_NE(a.p->data, nullptr);
    EXPECT_EQ(a.refs(), 2);
    EXPECT_EQ(q->items[0]->data, a.p->data);

    AVPacket *out = kova_q_pop(q.get());
    ASSERT_NE(out, nullptr);
    // The popped AVPacket is a separate struct that points at the same payload, so freeing it
    // drops one reference and leaves the caller's packet intact.
    EXPECT_NE(out, a.p);
    EXPECT_EQ(out->data, a.p->data);
    av_packet_free(&out);
    EXPECT_EQ(a.refs(), 1);
}

TEST(Queue, RefusedPushLeavesTheCallersPacket)
{
    queue q(1);
    packet a(1), b(2);
    ASSERT_EQ(kova_q_push(q.get(), a.p), 0);
    uint8_t *data = b.p->data;
    EXPECT_EQ(kova_q_push(q.get(), b.p), -1);
    EXPECT_EQ(b.refs(), 1);
    EXPECT_EQ(b.p->data, data);
    EXPECT_EQ(b.p->pts, 2);
    EXPECT_EQ(kova_q_push(q.get(), nullptr), -1);
    EXPECT_EQ(kova_q_depth(q.get()), 1);
}

TEST(Queue, ClearReleasesAndKeepsCapacity)
{
    queue q(3);
    packet a(1);
    for (int i = 0; i < 3; i++) ASSERT_EQ(kova_q_push(q.get(), a.p), 0);
    // One reference is the caller's and three are the queue's, since the same packet may be queued
    // more than once.
    EXPECT_EQ(a.refs(), 4);
    kova_q_clear(q.get());
    EXPECT_EQ(a.refs(), 1);
    EXPECT_EQ(kova_q_depth(q.get()), 0);
    EXPECT_EQ(q->capacity, 3);
    EXPECT_EQ(q.slots(), (std::vector<int64_t>{-1, -1, -1}));
    for (int i = 0; i < 3; i++) EXPECT_EQ(kova_q_push(q.get(), a.p), 0);
    EXPECT_EQ(kova_q_push(q.get(), a.p), -1);
}

TEST(Queue, WithoutStorage)
{
    // Zeroed and never passed to kova_q_init, so there is no array and the capacity is 0: a push
    // is refused and a pop finds nothing.
    kova_q q{};
    packet a(1);
    EXPECT_EQ(kova_q_depth(&q), 0);
    EXPECT_EQ(kova_q_push(&q, a.p), -1);
    EXPECT_EQ(kova_q_pop(&q), nullptr);
    kova_q_clear(&q);
    EXPECT_EQ(q.items, nullptr);
    kova_q_free(&q);
    kova_q_free(nullptr);
    EXPECT_EQ(kova_q_depth(nullptr), 0);
    EXPECT_EQ(kova_q_pop(nullptr), nullptr);
    EXPECT_EQ(kova_q_push(nullptr, a.p), -1);
    EXPECT_EQ(a.refs(), 1);
}

TEST(Queue, FreeTwiceIsHarmless)
{
    // A bare kova_q without the wrapper, so the two frees below are the only ones.
    kova_q q{};
    kova_q_init(&q, 4);
    packet a(1);
    ASSERT_EQ(kova_q_push(&q, a.p), 0);
    kova_q_free(&q);
    EXPECT_EQ(a.refs(), 1);
    EXPECT_EQ(q.items, nullptr);
    EXPECT_EQ(q.capacity, 0);
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(q.tail, 0);
    kova_q_free(&q);
    EXPECT_EQ(q.items, nullptr);
}

// The byte budget beside the count: a packet that would pass it waits
// while others are held, an empty queue takes any one packet (one larger
// than the budget cannot stop playback), and every way out gives the bytes
// back.
TEST(Queue, ByteBudgetBesideTheCount)
{
    queue q(8);
    EXPECT_EQ(q->byte_limit, KOVA_Q_DEFAULT_BYTES);
    // With 16 bytes a packet, two fit (32) and a third would make 48, although 6 of the 8 slots
    // are still free.
    kova_q_set_byte_limit(q.get(), 40);
    packet a(1), b(2), c(3); // 16 bytes each
    EXPECT_EQ(kova_q_push(q.get(), a.p), 0);
    EXPECT_EQ(kova_q_push(q.get(), b.p), 0);
    EXPECT_EQ(q->bytes, 32);
    EXPECT_EQ(kova_q_push(q.get(), c.p), -1) << "48 bytes would pass the budget of 40";
    EXPECT_EQ(kova_q_depth(q.get()), 2);
    EXPECT_EQ(pop_pts(q.get()), 1);
    EXPECT_EQ(q->bytes, 16);
    // The queue takes over the clone itself, so the test does not free it; its 16 bytes count like
    // those of a shared push.
    EXPECT_EQ(kova_q_push_owned(q.get(), av_packet_clone(c.p)), 0);
    EXPECT_EQ(q->bytes, 32);
    kova_q_clear(q.get());
    EXPECT_EQ(q->bytes, 0);

    packet big(4);
    // Grows the payload from 16 to 116 bytes, well past the budget of 40.
    ASSERT_EQ(av_grow_packet(big.p, 100), 0);
    EXPECT_EQ(kova_q_push(q.get(), big.p), 0) << "an empty queue takes a packet larger than the budget";
    // The exception holds for an empty queue only: with the large packet inside, even 16 more
    // bytes have to wait.
    EXPECT_EQ(kova_q_push(q.get(), a.p), -1);
    EXPECT_EQ(pop_pts(q.get()), 4);
    EXPECT_EQ(q->bytes, 0);
    EXPECT_EQ(kova_q_push(q.get(), a.p), 0);
}

} // namespace
