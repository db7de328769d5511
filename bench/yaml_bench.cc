// Benchmarks of the configuration file's YAML tree: reading a typical system.yaml with
// its comments, writing it back, and the normalised comparison that each save makes.
// yaml-cpp reads the same text beside it (it drops comments; it is the reference for
// speed only).
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "commons/pkg/yaml/encode.h"
#include "commons/pkg/yaml/parse.h"

namespace {

// A system.yaml of `services` service sections, each with comments, nested mappings,
// lists and quoted values, about 1 KB per section.
std::string SystemYaml(int services) {
  std::string text = "## Orvex node configuration\n\nshared:\n  node:\n    id: node-a\n";
  for (int i = 0; i < services; ++i) {
    const std::string n = std::to_string(i);
    text += "\n# service " + n + "\nservice" + n +
            ":\n"
            "  enabled: true   # switched on at install\n"
            "  entrypoints:\n"
            "    internalPort: 80" + n + "\n"
            "    externalPort: \"90" + n + "\"\n"
            "  # database:\n"
            "  #   url: postgres://db/x\n"
            "  logging:\n"
            "    level: info\n"
            "    packages:\n"
            "      - router\n"
            "      - 'metadata'   # main one\n"
            "  hosts: [a.internal, b.internal, \"*.internal\"]\n"
            "  banner: |\n"
            "    Welcome to service " + n + "\n"
            "    second line\n"
            "  timeouts:\n"
            "    read: 30s\n"
            "    write: 1m30s\n"
            "    idle: 2m\n";
  }
  return text;
}

void BM_ParseSystemYaml(benchmark::State& state) {
  const std::string text = SystemYaml(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = ov::yaml::Parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSystemYaml)->Arg(10)->Arg(1000);

void BM_YamlCppParseSystemYaml(benchmark::State& state) {
  const std::string text = SystemYaml(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    YAML::Node doc = YAML::Load(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlCppParseSystemYaml)->Arg(10)->Arg(1000);

void BM_EncodeSystemYaml(benchmark::State& state) {
  const std::string text = SystemYaml(static_cast<int>(state.range(0)));
  const ov::yaml::Node doc = *ov::yaml::Parse(text);
  for (auto _ : state) {
    auto out = ov::yaml::Encode(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeSystemYaml)->Arg(10)->Arg(1000);

void BM_SaveComparison(benchmark::State& state) {
  const std::string written = *ov::yaml::Encode(*ov::yaml::Parse(SystemYaml(10)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ov::yaml::NormalizedEqual(written, written));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written.size()));
}
BENCHMARK(BM_SaveComparison);

}  // namespace

BENCHMARK_MAIN();
