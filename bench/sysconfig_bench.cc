// Reads through the configuration holder: a key that system.yaml holds (the common
// case), a key answered by its shared form, and one that falls back to a default.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/load.h"

namespace {

// Writes a system.yaml with a shared section, a router section and 200 service sections, then
// loads it with a silent logger and one default that the file lacks.
std::shared_ptr<ov::sysconfig::Holder> MakeHolder() {
  // The temporary directory is made once per process; each benchmark rewrites the same file in it,
  // and nothing removes it.
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  std::string text = "shared:\n    node:\n        id: node-a\n    database:\n        type: postgres\n";
  text += "router:\n    entrypoints:\n        internalPort: 8046\n";
  // The 200 sections give the lookup a large tree to search; service150 sits deep among them.
  for (int i = 0; i < 200; ++i) {
    text += "service" + std::to_string(i) + ":\n    port: " + std::to_string(9000 + i) +
            "\n    name: svc-" + std::to_string(i) + "\n";
  }
  std::ofstream(dir + "/system.yaml") << text;
  return ov::sysconfig::Load(dir + "/system.yaml",
                             {ov::sysconfig::WithLogger(ov::log::NilLogger()),
                              ov::sysconfig::WithDefaultValues({{"router.timeout", "30s"}})});
}

void BM_GetStringFromFile(benchmark::State& state) {
  // The holder is built outside the loop, so only GetString is timed.
  auto holder = MakeHolder();
  for (auto _ : state) {
    // Read straight from the file: "svc-150".
    auto v = holder->GetString("service150.name");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetStringFromFile);

void BM_GetStringSharedForm(benchmark::State& state) {
  auto holder = MakeHolder();
  for (auto _ : state) {
    // The router section has no node key; "node-a" is stored only under shared.node.
    auto v = holder->GetString("router.node.id");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetStringSharedForm);

void BM_GetStringDefault(benchmark::State& state) {
  auto holder = MakeHolder();
  for (auto _ : state) {
    // Absent from the file, so the value comes from the "30s" default given to Load.
    auto v = holder->GetString("router.timeout");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetStringDefault);

}  // namespace

BENCHMARK_MAIN();
