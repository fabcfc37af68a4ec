// Per-stream bounded FIFO of packet references. A plain container: it knows
// packets and nothing of the streams that own it.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVPacket;

struct kova_q {
    AVPacket **items;
    int32_t tail;
    int32_t capacity;  // packets a push accepts
    int32_t head;
    int32_t slots;       // length of items: capacity, more after kova_q_push_over
    int64_t bytes;       // payload bytes of the packets held
    int64_t byte_limit;  // a push that would exceed it is refused, unless the queue is empty
};

// The byte budget kova_q_init gives a queue (64 MiB): a packet count alone
// lets a few huge packets take gigabytes.
constexpr int64_t KOVA_Q_DEFAULT_BYTES = int64_t{64} << 20;

// Room for capacity packets (32 when capacity is not positive) and
// KOVA_Q_DEFAULT_BYTES of payload; a queue whose slot array cannot be had
// refuses every push.
void kova_q_init(kova_q *q, int32_t capacity);
// Sets the queue's byte budget (at least 1).
void kova_q_set_byte_limit(kova_q *q, int64_t bytes);
int32_t kova_q_depth(const kova_q *q);
// Stores a new reference to pkt: 0, or -1 when full (pkt is untouched):
// full is the packet count reached, or the byte budget that pkt would pass
// while another packet is held (an empty queue takes any one packet, so
// that a packet larger than the budget cannot stop playback).
int32_t kova_q_push(kova_q *q, const AVPacket *pkt);
// Like kova_q_push, but the queue takes the caller's packet itself instead of
// a new reference: 0 stored (the caller no longer owns pkt), -1 refused (the
// caller still does).
int32_t kova_q_push_owned(kova_q *queue, AVPacket *pkt);
// Like kova_q_push_owned, but past the capacity too: the slot array grows
// as needed. The caller bounds it (kova_q_bytes). -1 when memory runs out.
int32_t kova_q_push_over(kova_q *queue, AVPacket *pkt);
// Payload bytes of the packets held.
int64_t kova_q_bytes(const kova_q *queue);
// The oldest packet, now the caller's; null when empty.
AVPacket *kova_q_pop(kova_q *q);
// The oldest packet, still the queue's; null when empty.
AVPacket *kova_q_peek(const kova_q *q);
void kova_q_clear(kova_q *q);
void kova_q_free(kova_q *q);

// Allocates a queue's slots (calloc's contract). Tests replace it to make
// the allocation fail.
extern void *(*kova_q_calloc)(size_t count, size_t size);
