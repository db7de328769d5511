// Benchmarks of the Go-notation text helpers on the paths that every log line and
// response takes: a typical log message through Sprintf and a small record through the
// JSON writer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/json.h"

namespace {

void BM_SprintfLogMessage(benchmark::State& state) {
  const std::string service = "metadata";
  const std::string path = "/api/v1/packages";
  std::string line;
  for (auto _ : state) {
    line.clear();
    ov::AppendSprintf(line, "request %s %q finished with status %d in %v (%d bytes) [%-10.10v]",
                      "GET", path, 200, std::chrono::microseconds(1534), 4096, service);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_SprintfLogMessage);

void BM_MarshalSmallObject(benchmark::State& state) {
  nlohmann::ordered_json v;
  v["timestamp"] = 1709820309042;
  v["status"] = "UP";
  v["service"] = "jfevt@01hq3k5v8r";
  v["load"] = 0.75;
  v["tags"] = {"a<b", "c"};
  for (auto _ : state) {
    std::string out = ov::json::Marshal(v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MarshalSmallObject);

}  // namespace

BENCHMARK_MAIN();
