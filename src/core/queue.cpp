// Per-stream bounded FIFO of packet references. Packets are shared by
// reference counting; the queue grows only for kova_q_push_over and compacts
// only when its tail reaches the end of the slot array.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/queue.h"

#include "core/av.h"

void *(*kova_q_calloc)(size_t count, size_t size) = calloc;

void kova_q_init(kova_q *q, int32_t capacity)
{
    if (!q) return;
    q->items = nullptr;
    q->head = q->tail = q->capacity = q->slots = 0;
    q->bytes = 0;
    q->byte_limit = KOVA_Q_DEFAULT_BYTES;
    if (capacity <= 0) capacity = 32;
    q->items = static_cast<AVPacket **>(kova_q_calloc(static_cast<size_t>(capacity), sizeof(AVPacket *)));
    if (q->items) q->capacity = q->slots = capacity;
}

void kova_q_set_byte_limit(kova_q *q, int64_t bytes)
{
    if (q) q->byte_limit = bytes < 1 ? 1 : bytes;
}

int32_t kova_q_depth(const kova_q *q)
{
    return q && q->items ? q->tail - q->head : 0;
}

namespace {

// Moves the live packets to the front of the array.
void compact(kova_q *q)
{
    const int32_t live = q->tail - q->head;
    memmove(q->items, q->items + q->head, static_cast<size_t>(live) * sizeof(AVPacket *));
    for (int32_t i = live; i < q->tail; i++) q->items[i] = nullptr;
    q->tail = live;
    q->head = 0;
}

// Room for one more packet at the tail: false when the queue has no storage
// or is full. The live packets move to the front only when the tail has
// reached the end of the array.
bool make_room(kova_q *q, const AVPacket *pkt)
{
    if (!q->items || q->tail - q->head >= q->capacity) return false;
    if (q->tail > q->head && q->bytes + pkt->size > q->byte_limit) return false;
    if (q->tail == q->slots) compact(q);
    return true;
}

// The same beyond the capacity: a full array doubles.
bool grow(kova_q *q)
{
    if (!q->items) return false;
    if (q->tail < q->slots) return true;
    if (q->head > 0) {
        compact(q);
        return true;
    }
    if (q->slots > INT32_MAX / 2) return false;
    const int32_t slots = q->slots * 2;
    auto *items = static_cast<AVPacket **>(realloc(q->items, static_cast<size_t>(slots) * sizeof(AVPacket *)));
    if (!items) return false;
    for (int32_t i = q->slots; i < slots; i++) items[i] = nullptr;
    q->items = items;
    q->slots = slots;
    return true;
}

void store(kova_q *q, AVPacket *pkt)
{
    q->items[q->tail++] = pkt;
    q->bytes += pkt->size;
}

} // namespace

int32_t kova_q_push(kova_q *q, const AVPacket *pkt)
{
    if (!q || !pkt || !make_room(q, pkt)) return -1;
    AVPacket *ref = av_packet_clone(pkt);
    if (!ref) return -1;
    store(q, ref);
    return 0;
}

int32_t kova_q_push_owned(kova_q *q, AVPacket *pkt)
{
    if (!q || !pkt || !make_room(q, pkt)) return -1;
    store(q, pkt);
    return 0;
}

int32_t kova_q_push_over(kova_q *q, AVPacket *pkt)
{
    if (!q || !pkt || !grow(q)) return -1;
    store(q, pkt);
    return 0;
}

int64_t kova_q_bytes(const kova_q *q)
{
    return q ? q->bytes : 0;
}

AVPacket *kova_q_peek(const kova_q *q)
{
    return q && q->items && q->head < q->tail ? q->items[q->head] : nullptr;
}

AVPacket *kova_q_pop(kova_q *q)
{
    if (!q || !q->items || q->head >= q->tail) return nullptr;
    AVPacket *p = q->items[q->head];
    q->items[q->head++] = nullptr;
    q->bytes -= p->size;
    if (q->head == q->tail) q->head = q->tail = 0;
    return p;
}

void kova_q_clear(kova_q *q)
{
    if (!q || !q->items) return;
    for (int32_t i = q->head; i < q->tail; i++) av_packet_free(&q->items[i]);
    q->head = q->tail = 0;
    q->bytes = 0;
}

void kova_q_free(kova_q *q)
{
    if (!q) return;
    kova_q_clear(q);
    free(q->items);
    q->items = nullptr;
    q->capacity = q->head = q->tail = q->slots = 0;
    q->bytes = 0;
}
