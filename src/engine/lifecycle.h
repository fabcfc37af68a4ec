// The lifecycle root: what opening and closing a handle do across every
// subsystem. It stands above all of them and is the one place that releases
// each subsystem's state, in a fixed order.
#pragma once

struct kova_engine;

// Per-record teardown: every stream's decoders, passthrough state and queue,
// then the subtitle state (cues of every record, external sources, libass);
// afterwards no record is in use.
void kova_close_streams(kova_engine *engine);

// The default selection after the probe, by the rules and language
// preferences ("audio_lang", "sub_lang") kova_select's documentation gives.
void kova_select_defaults(kova_engine *engine);

// Stream discovery after the container is open: 0 or a negative code.
int kova_probe(kova_engine *engine);
