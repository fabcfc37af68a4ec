// Text subtitles that are not UTF-8: each cue is read in the fallback code
// page on its own, so one stray byte costs that cue's spelling, not the file.
#pragma once

struct AVCodecParameters;
struct AVPacket;

// When the packet of a text subtitle stream is not valid UTF-8, out becomes
// a copy of it (properties included) whose payload is the text read as
// Windows-1252, or as Latin-1 when it has a byte Windows-1252 leaves
// undefined, in UTF-8; returns true. False (out untouched) for UTF-8 text,
// bitmap and binary formats, and when memory runs out.
bool kova_sub_recode(const AVCodecParameters *par, const AVPacket *pkt, AVPacket *out);
