// Throughput of enabled log lines into a rotating file, beside spdlog.
//
// Both sides write 120-byte text lines (time stamp, level, message with one formatted
// argument) to a rotating file, on 1 and on 8 threads:
//   - ours: the standard logger's "ovtext" line through the rotating writer of
//     commons/rollwright (one write(2) per line);
//   - spdlog: its rotating file sink with its default pattern, flushed on every line (so
//     that a line is in the file when the call returns, as ours is);
// and a filtered-out call of ours (no formatting, no lock). The ratios of our throughput
// to spdlog's are printed at the end.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commons/pkg/log/factory.h"
#include "commons/pkg/log/log_file.h"
#include "commons/pkg/log/standard_logger.h"
#include "commons/pkg/log/text_writer.h"

namespace {

constexpr size_t kLineBytes = 120;  // including the line feed
constexpr int kMaxSizeMb = 64;

class BenchFile final : public ov::log::config::FileConfig {
 public:
  explicit BenchFile(std::string name) : name_(std::move(name)) {}
  bool Compress() const override { return false; }
  bool Console() const override { return false; }
  std::string FileName() const override { return name_; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 0; }
  int MaxFiles() const override { return 2; }
  int MaxSizeMb() const override { return kMaxSizeMb; }
  int RotationIntervalSecs() const override { return 86400; }

 private:
  std::string name_;
};

struct Setup {
  std::string dir;
  std::shared_ptr<ov::log::Logger> ours;
  std::string ours_message;  // padding that makes our line kLineBytes long
  std::shared_ptr<spdlog::logger> spd;
  std::string spd_message;
  // The same loggers over outputs that discard the lines: the cost of making a line.
  std::shared_ptr<ov::log::Logger> ours_null;
  std::shared_ptr<spdlog::logger> spd_null;
};

// spdlog's null sink skips the pattern; this one makes the whole line and drops it.
class SpdlogDiscardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    benchmark::DoNotOptimize(line.data());
  }
  void flush_() override {}
};

class DiscardSink final : public ov::log::Sink {
 public:
  ov::Status Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return ov::Ok();
  }
};

Setup* g_setup = nullptr;

// Pads a message so that the line the writer makes of it is exactly kLineBytes long.
std::string Padding(size_t line_without_padding) {
  return std::string(kLineBytes > line_without_padding ? kLineBytes - line_without_padding : 0, 'x');
}

void Init() {
  static Setup setup;
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov-log-bench-XXXXXX").string();
  setup.dir = mkdtemp(tmpl.data());
  std::filesystem::create_directories(setup.dir + "/archived");

  BenchFile file("ours.log");
  auto writer = ov::log::BuildLogger(setup.dir, setup.dir + "/archived", file);
  ov::log::StandardLoggerParams params;
  params.level = std::make_shared<ov::log::LevelCell>(ov::log::Level::kInfo);
  params.base.output = ov::log::GetWriterWithServiceColor("", false, false, {writer});
  params.base.application = "ovevt";
  params.base.threadid = "main";
  params.base.caller = true;
  params.trace_id_extractor = [](const ov::Context&) { return std::string(); };
  params.tenant_overrides = std::make_shared<ov::log::TenantOverrides>();
  ov::log::StandardLoggerParams null_params = params;
  null_params.base.output =
      ov::log::GetWriterWithServiceColor("", false, false, {std::make_shared<DiscardSink>()});
  setup.ours = ov::log::NewStandardLogger(std::move(params));
  setup.ours_null = ov::log::NewStandardLogger(std::move(null_params));

  // Measure one line of each and pad the message to the target length.
  auto probe = std::make_shared<ov::log::FdSink>(-1);
  {
    ov::log::Event e;
    e.level = ov::log::Level::kInfo;
    e.application = "ovevt";
    e.threadid = "main";
    e.tenant_id = "";
    e.caller = ov::log::CallSite{"bench/log_bench.cc", 100};
    std::string message = "request 1234567 done ";
    e.message = message;
    ov::log::TextLineWriter text({}, probe);
    std::string line;
    text.AppendLine(e, line);
    setup.ours_message = "request %d done " + Padding(line.size());
  }

  setup.spd = std::make_shared<spdlog::logger>(
      "bench", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                   setup.dir + "/spdlog.log", size_t{kMaxSizeMb} * 1024 * 1024, 2));
  setup.spd->flush_on(spdlog::level::info);
  setup.spd_null =
      std::make_shared<spdlog::logger>("null", std::make_shared<SpdlogDiscardSink>());
  // Default pattern: "[2024-03-05 07:08:09.123] [bench] [info] " is 41 bytes.
  setup.spd_message = "request {} done " + Padding(41 + std::string("request 1234567 done ").size() + 1);
  g_setup = &setup;
}

void OursLines(benchmark::State& state, const ov::log::Logger& logger) {
  const ov::Context ctx = ov::Background();
  int i = 1000000 + state.thread_index() * 10000;
  for (auto _ : state) {
    logger.Infofc(ctx, g_setup->ours_message, i++ % 10000000);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kLineBytes);
}

void SpdlogLines(benchmark::State& state, spdlog::logger& logger) {
  int i = 1000000 + state.thread_index() * 10000;
  for (auto _ : state) {
    logger.info(fmt::runtime(g_setup->spd_message), i++ % 10000000);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kLineBytes);
}

void BM_Ours(benchmark::State& state) { OursLines(state, *g_setup->ours); }
void BM_Spdlog(benchmark::State& state) { SpdlogLines(state, *g_setup->spd); }
void BM_OursNoOutput(benchmark::State& state) { OursLines(state, *g_setup->ours_null); }
void BM_SpdlogNoOutput(benchmark::State& state) { SpdlogLines(state, *g_setup->spd_null); }

void BM_OursFilteredOut(benchmark::State& state) {
  const auto& logger = *g_setup->ours;
  const ov::Context ctx = ov::Background();
  int i = 0;
  for (auto _ : state) {
    logger.Debugfc(ctx, "request %d done", i++);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ours)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OursNoOutput)->Threads(1)->UseRealTime();
BENCHMARK(BM_SpdlogNoOutput)->Threads(1)->UseRealTime();
BENCHMARK(BM_OursFilteredOut)->Threads(1)->Threads(8)->UseRealTime();

// Console output as usual, plus the throughput of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    for (const char* threads : {"threads:1", "threads:8"}) {
      auto ours = Find(std::string("BM_Ours/real_time/") + threads);
      auto spd = Find(std::string("BM_Spdlog/real_time/") + threads);
      if (ours == rates_.end() || spd == rates_.end() || spd->second == 0) continue;
      std::printf("ratio ours/spdlog, 120-byte lines to a rotating file, %s: %.2f (%.0f vs %.0f lines/s)\n",
                  threads, ours->second / spd->second, ours->second, spd->second);
    }
  }

 private:
  // The median of repeated runs when there is one, else the single run.
  std::map<std::string, double>::const_iterator Find(const std::string& name) const {
    auto median = rates_.find(name + "_median");
    return median != rates_.end() ? median : rates_.find(name);
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Init();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  g_setup->ours.reset();
  g_setup->spd.reset();
  g_setup->ours_null.reset();
  g_setup->spd_null.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_setup->dir, ec);
  benchmark::Shutdown();
  return 0;
}
