// Attaching a device to a pane (resuming from the pane log or starting from
// a snapshot) and pumping the pane's output to it under flow control:
// batches of at most 16 KiB, the session's acknowledgement window, the
// transport's in-flight bytes, and a resync instead of a backlog that grows
// past 512 KiB, ages past 2 s or stalls without ACK progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

inline constexpr std::uint64_t kResumeLimit = 262144;
inline constexpr std::uint64_t kBacklogLimit = 524288;
inline constexpr std::chrono::seconds kBacklogAgeLimit{2};
inline constexpr std::uint64_t kInFlightLimit = 131071;
inline constexpr std::uint64_t kOutputBatch = 16384;
inline constexpr std::chrono::seconds kStallLimit{2};
// PaneOutputTaken goes out once this much more was taken, or all of it.
inline constexpr std::uint64_t kTakenStep = 65536;

// An allowed ATTACH: DETACH "gone" for an unpublished pane; else resume from
// the recorded `from` when the log still holds it (at most 256 KiB to
// replay), or watch the pane and wait for its snapshot.
void host_attach_pane(RuntimeState& state, const ConnId& conn, std::string_view pane_id);

// Sends what it can of one pane's queued output.
void host_pump_pane_output(RuntimeState& state, const ConnId& conn, std::string_view pane_id, MonotonicTime now);

// The tick's output step: throttled streams without ACK progress for the
// stall limit are resynced, streams with queued output are pumped.
void host_output_progress(RuntimeState& state, MonotonicTime now);

// Every stream of every connection with queued output, pumped (a writer's
// queue drained).
void host_pump_all(RuntimeState& state, MonotonicTime now);

// After each message: per pane, what left the queues of every stream that
// takes its output (the fullest one decides), reported to the daemon when it
// moved by a step or everything is taken. The daemon paces the pane's output
// by it, so a device that keeps up never meets the backlog limit.
void host_report_output_taken(RuntimeState& state);

}  // namespace vorn::yonder_runtime
