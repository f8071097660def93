// Routing audio through the booted driver the way an application does: files and generated
// signals played into cables' render pins and recordings taken from their capture pins, through
// the audio client only, with a summary of what each stream did.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/audio_file.h"
#include "host/machine.h"
#include "host/signals.h"

namespace host {

// One stream that plays into a cable.
struct RenderStream {
    uint32_t cable = 1;  // 1-based: cable 1 is the filter "wave1"
    // A file to play; when empty, `signal` is generated instead.
    std::string file;
    SignalSource signal;
    // The stream's layout. A file plays at its own rate and channels whatever these say (the
    // router does not convert: that is the driver's work), in containers of `bits`.
    PcmFormat format;
    // How long it plays (seconds). A file: 0 for the whole file, else at most that much of it.
    // A signal: 0 for the whole route.
    double seconds = 0;
};

// One stream that records from a cable, for exactly the route's duration.
struct CaptureStream {
    uint32_t cable = 1;
    // A WAV file to write; empty: no file.
    std::string file;
    PcmFormat format;
    // Keep the recorded bytes in the summary (StreamSummary::recording).
    bool keepInMemory = false;
};

struct RouteOptions {
    std::vector<RenderStream> renders;
    std::vector<CaptureStream> captures;
    // Cable time the route runs, in seconds, counted from the moment the pins run, and the length
    // of every recording. 0: the longest render stream plus tailMs, so that the recordings catch
    // the cable's latency. The cable moves audio in whole ticks, so the route runs on until the
    // recordings are full: up to one tick longer.
    double seconds = 0;
    uint32_t tailMs = 100;
    // Each render pin is kept fed with buffersInFlight buffers of bufferMs of audio; each
    // capture pin with as many read buffers of the same duration.
    uint32_t bufferMs = 10;
    uint32_t buffersInFlight = 4;
    // On the virtual clock: the cable time one step advances before the buffers are topped up
    // again (0: bufferMs). Steps longer than the audio in flight make render pins run dry.
    uint32_t fastStepMs = 0;
    // Called with the fraction of the route done (0..1), now and then and once with 1 at the end.
    std::function<void(double)> progress;
};

// Level of one channel over the stream's frames, in dB relative to full scale 2^(bits-1);
// std::nullopt for digital silence (minus infinity).
struct ChannelLevel {
    std::optional<double> peakDbfs;
    std::optional<double> rmsDbfs;
};

struct StreamSummary {
    bool capture = false;
    uint32_t cable = 1;
    std::string source;  // render: the file or the signal's description; capture: the file or ""
    PcmFormat format;
    // Frames the driver played (buffers it completed; one the stop cancelled does not count) or
    // recorded (what the reads returned, the part the stop cut short included).
    uint64_t frames = 0;
    // Render: times the pin was seen to run dry (its position passed the audio submitted to
    // it) while the source still had audio. Capture: times its position passed the room in the
    // read buffers submitted (audio lost for want of a buffer) before the recording was full.
    // A stretch counts once however often it is looked at; a buffer that, once submitted, still
    // leaves the position past the end starts another.
    uint32_t underruns = 0;
    uint32_t overruns = 0;
    // The pin's position (frames) when it paused at the end, against the frames the cable time
    // from its run to its pause gives at the stream's rate (the position moves in whole ticks,
    // so the two may differ by up to a tick's frames; on the real clock by more when a tick
    // runs late).
    uint64_t finalPositionFrames = 0;
    uint64_t expectedPositionFrames = 0;
    std::vector<ChannelLevel> levels;  // one per channel, over the frames counted above
    // Capture only: where the recording's first audible frame (a sample at -60 dBFS or more)
    // lies against the recorded frame that the first audible frame played into the same cable
    // (the earliest among its render streams) reaches with no delay, in capture frames and in
    // milliseconds; positive when the recording is late. Found from the onsets, not by
    // correlation: conversion, mixing and gains keep an onset in place, and it costs nothing
    // while streaming; it is good to the frame for a source that starts audibly. Absent when
    // the cable played or recorded nothing audible.
    std::optional<int64_t> offsetFrames;
    std::optional<double> offsetMs;
    // The recording's bytes (CaptureStream::keepInMemory).
    std::vector<uint8_t> recording;
};

struct RouteSummary {
    bool ok = false;
    std::string error;            // why the route failed (ok false); the streams say how far it got
    bool fast = false;            // ran on the virtual clock, as fast as the processor allows
    double cableSeconds = 0;      // cable time from the pins' run to their stop
    double wallSeconds = 0;       // host time the route took
    std::vector<StreamSummary> streams;  // renders first, then captures, each in the given order
};

// Routes the streams through a booted machine (machine.Started()). Each cable's wave filter is
// opened once; every stream gets a pin created with its format; the pins step to PAUSE, take
// their first buffers and then run, capture pins first so that they hear everything played.
// On the virtual clock the route advances time step by step as fast as the processor allows;
// on the real clock it waits for the cable. At the end capture pins pause (so their positions
// hold), then everything stops and closes, and recordings are written. A file that cannot be
// read or written, a format the driver refuses or a cable that does not exist ends the route
// with ok false and a message; nothing is thrown.
RouteSummary Route(Machine& machine, const RouteOptions& options);

// The summary as lines of text for a person, and as a JSON document (silence levels null).
std::string SummaryText(const RouteSummary& summary);
std::string SummaryJson(const RouteSummary& summary);

}  // namespace host
