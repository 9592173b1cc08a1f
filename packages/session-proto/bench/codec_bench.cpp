// Throughput of the codec on the daemon's hot paths: pane output frames
// through the frame reader, and the JSON bodies of attach and pane lists.
#include <benchmark/benchmark.h>

#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {
namespace {

// Encodes 64 OUTPUT frames of 32768 bytes each for pane 1 once, before timing starts. Each
// iteration then feeds the whole stream to a fresh decoder in one push, so every run starts from
// an empty buffer and is timed on the same bytes.
void BM_OutputFrames(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 64; ++i) stream += proto_encode_frame(Output{1, std::string(32768, 'x')}).value();
  for (auto _ : state) {
    FrameDecoder d;
    d.push(stream);
    int n = 0;
    for (;;) {
      auto r = d.next();
      // The loop ends on an error or when next() gives no message, meaning no whole frame is left.
      // n is kept alive so the decode loop cannot be optimised away.
      if (!r.ok() || !*r) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  // Throughput counts the full stream, with length prefixes and type bytes, not just the 64 ×
  // 32768 output bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_OutputFrames);

// 50 identical panes with agent, activity and a task count set, so encoding walks nested objects.
// The unset optional members (group, sidebar, unread, icon and others) are included too.
PaneList sample_list() {
  PaneList list;
  for (int i = 0; i < 50; ++i) {
    PaneInfo p;
    p.pane_id = "0123456789abcdef";
    p.tab_title = "tab";
    p.title = "vim src/main.cpp";
    p.cwd = "/home/user/src";
    p.cols = 200;
    p.rows = 50;
    p.agent = AgentInfo{"claude", AgentState::Processing, std::nullopt};
    p.activity = PaneActivity{"building", std::nullopt, TaskCount{3, 7}};
    p.shareable = true;
    list.panes.push_back(p);
  }
  return list;
}

void BM_PaneListEncode(benchmark::State& state) {
  // The message is built once, so only the encoding is timed. No byte count is set, so this
  // benchmark reports time per call only.
  Message m = sample_list();
  for (auto _ : state) benchmark::DoNotOptimize(proto_encode_message(m));
}
BENCHMARK(BM_PaneListEncode);

void BM_PaneListDecode(benchmark::State& state) {
  // The payload is encoded once. Each iteration parses the type byte and the whole JSON body of 50
  // panes, and the decoded message is discarded.
  std::string payload = proto_encode_message(Message(sample_list())).value();
  for (auto _ : state) benchmark::DoNotOptimize(proto_decode_message(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_PaneListDecode);

void BM_AckDecode(benchmark::State& state) {
  // A short fixed body, so the timing mostly reflects the per-message cost of decoding rather than
  // its size.
  std::string payload = proto_encode_message(Ack{"0123456789abcdef", 123456789, 3}).value();
  for (auto _ : state) benchmark::DoNotOptimize(proto_decode_message(payload));
}
BENCHMARK(BM_AckDecode);

}  // namespace
}  // namespace vorn::session_proto

BENCHMARK_MAIN();
