// Whole bundles: request to options, aggregation into a directory, the zip archive read
// back with libzip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/timefmt.h"
#include "commons/pkg/log/tests/test_util.h"
#include "commons/pkg/supportbundle/bundle.h"
#include "commons/pkg/supportbundle/request.h"
#include "commons/pkg/supportbundle/zip.h"
#include "commons/pkg/utils/panicutil.h"
#include "commons/pkg/utils/timeutil.h"

namespace ov::supportbundle {
namespace {

namespace fs = std::filesystem;
using log::testing::CaptureSink;
using TimePoint = std::chrono::system_clock::time_point;

// Midnight UTC of a date, by the same day arithmetic as ParseDate, so results can be compared
// directly.
TimePoint Utc(int y, int m, int d) {
  return TimePoint(std::chrono::hours(24) * DaysFromCivil(y, unsigned(m), unsigned(d)));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ov-bundle-test-XXXXXX";
    // mkdtemp replaces the Xs in place and creates the directory, which the destructor removes
    // recursively.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  // Parent directories are created first so nested paths such as "archived/x.log" can be written
  // directly.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void WriteGzip(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  // Writes `data` as a gzip file, for logs that must stay compressed in the bundle.
  gzFile gz = ::gzopen(path.c_str(), "wb");
  ::gzwrite(gz, data.data(), unsigned(data.size()));
  ::gzclose(gz);
}

void SetMtime(const std::string& path, TimePoint t) {
  // Access and modification times are both set to `t`, split into seconds and nanoseconds, so the
  // nanosecond bounds of the log window can be tested.
  auto ns = t.time_since_epoch().count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // ASSERT in a void helper ends only this helper, not the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  ::inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Inflates in 4 KiB steps until zlib reports anything but Z_OK; a full stream ends with
  // Z_STREAM_END, checked below.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  ::inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

struct Entry {
  std::string content;
  mode_t mode;
};

// Every entry of an archive: name -> content and permission bits.
std::map<std::string, Entry> Unzip(const std::string& path) {
  std::map<std::string, Entry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << path;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    std::string name = zip_get_name(za, zip_uint64_t(i), 0);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attributes);
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    std::string content;
    char buf[8192];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) content.append(buf, std::size_t(n));
    zip_fclose(f);
    // The upper 16 bits of the external attributes hold the Unix mode, masked here to the
    // permission bits.
    out[name] = Entry{std::move(content), mode_t((attributes >> 16) & 07777)};
  }
  zip_close(za);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ServiceNode Node() {
  // The manifest check below shows the order of these fields: service type, service id,
  // microservice name, version, node id.
  return ServiceNode{"ovsw", "ovevt@01hqz", "event", "1.2.3", "node-1"};
}

TEST(RequestTest, DefaultsAndBodies) {
  // 2024-03-10 00:30 UTC; the dates are local ones.
  FakeClock clock(Utc(2024, 3, 10) + std::chrono::minutes(30));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  BundleRequest request = DefaultSupportBundleRequest(clock);
  EXPECT_EQ(request.parameters.logs.start_date, "2024-03-09");
  EXPECT_EQ(request.parameters.logs.end_date, "2024-03-10");
  EXPECT_TRUE(request.parameters.configuration);
  EXPECT_TRUE(request.parameters.system);
  EXPECT_TRUE(request.parameters.logs.include);
  EXPECT_FALSE(request.parameters.logs.scrub_ips);
  EXPECT_EQ(request.parameters.thread_dump.count, 1);
  EXPECT_EQ(request.parameters.thread_dump.interval, 0);

  // An empty body keeps every default; a body changes only what it names.
  BundleRequest copy = request;
  // An empty object changes nothing, which the JSON text comparison shows field by field.
  ASSERT_TRUE(ReadBundleRequest("{}", copy).has_value());
  EXPECT_EQ(BundleRequestToJson(copy), BundleRequestToJson(request));
  // Only name, system, scrub_ips, count and interval change; description stays empty and is left
  // out of the JSON.
  ASSERT_TRUE(ReadBundleRequest(
                  R"({"name":"n","parameters":{"system":false,"logs":{"scrub_ips":true},
                      "thread_dump":{"count":3,"interval":1000}}})",
                  copy)
                  .has_value());
  EXPECT_EQ(BundleRequestToJson(copy),
            R"({"name":"n","parameters":{"configuration":true,"logs":{"include":true,)"
            R"("start_date":"2024-03-09","end_date":"2024-03-10","scrub_ips":true,)"
            R"("scrub_user_names":false},"system":false,"thread_dump":{"count":3,"interval":1000}}})");
  // A string for a bool field fails; an array body fails because it is not an object.
  EXPECT_FALSE(ReadBundleRequest(R"({"parameters":{"system":"yes"}})", copy).has_value());
  EXPECT_FALSE(ReadBundleRequest("[]", copy).has_value());
}

TEST(RequestTest, DatesAndOptions) {
  struct Case {
    std::string text;
    std::string error;
  };
  // One valid leap day, then one case for each error branch of ParseDate, with the exact message
  // expected.
  const Case cases[] = {
      {"2024-02-29", ""},
      {"2024-02-30", R"(parsing time "2024-02-30": day out of range)"},
      {"2023-13-01", R"(parsing time "2023-13-01": month out of range)"},
      {"24-01-01", R"(parsing time "24-01-01" as "2006-01-02": cannot parse "24-01-01" as "2006")"},
      {"2024-01-01x", R"(parsing time "2024-01-01x": extra text: "x")"},
  };
  for (const auto& c : cases) {
    auto t = ParseDate(c.text);
    EXPECT_EQ(t.has_value(), c.error.empty()) << c.text;
    if (!t) {
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
  EXPECT_EQ(*ParseDate("2024-02-29"), Utc(2024, 2, 29));

  BundleParameters params;
  params.logs.start_date = "2024-02-30";
  // A bad start date fails the whole call with the cause appended to the prefix.
  auto opts = ToExtendedBundleOpts(params, {}, "/x", false, nullptr);
  ASSERT_FALSE(opts.has_value());
  EXPECT_EQ(opts.error().message(),
            R"(failed parsing start date for log collection: parsing time "2024-02-30": day out of range)");
  params.logs.start_date = "2024-02-01";
  params.logs.end_date = "bad";
  opts = ToBundleOpts(params, {}, "/x", nullptr);
  ASSERT_FALSE(opts.has_value());
  EXPECT_EQ(opts.error().message().rfind("failed parsing end date for log collection: ", 0), 0u);

  // Dumps always; the rest as asked.
  params.logs.end_date = "";
  // Dumps, system information, configuration and logs: four options.
  EXPECT_EQ(ToBundleOpts(params, {}, "/x", nullptr)->size(), 4u);
  params.logs.include = false;
  params.system = false;
  params.configuration = false;
  // With everything else off, only the dump option remains.
  EXPECT_EQ(ToBundleOpts(params, {}, "/x", nullptr)->size(), 1u);
}

TEST(AggregatorTest, LogSelectionBoundsAreInclusive) {
  TempDir tmp;
  std::string logs = tmp / "logs";
  TimePoint start = Utc(2024, 3, 1);
  TimePoint end = timeutil::TimeAtEndOfDay(Utc(2024, 3, 2));
  // Files exactly on each bound and one nanosecond outside it; router.log lies inside the window
  // but fails the name filter.
  const std::pair<std::string, TimePoint> files[] = {
      {"event-at-start.log", start},
      {"event-at-end.log", end},
      {"event-before.log", start - std::chrono::nanoseconds(1)},
      {"event-after.log", end + std::chrono::nanoseconds(1)},
      {"router.log", start},
  };
  for (const auto& [name, mtime] : files) {
    WriteFile(logs + "/" + name, name + "\n");
    SetMtime(logs + "/" + name, mtime);
  }
  auto sink = std::make_shared<CaptureSink>();
  auto aggregator = NewAggregator(
      {WithLogs(logs, start, end, false,
                [](std::string_view name) { return name.starts_with("event"); })},
      Node(), log::NewDefaultLogger(sink));
  std::string out = tmp / "bundle";
  fs::create_directories(out);
  ASSERT_TRUE(aggregator->AggregateInto(Background(), out, Bundle{"b1", "", ""}).has_value());
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(out + "/logs")) copied.push_back(e.path().filename());
  std::sort(copied.begin(), copied.end());
  // Only the two files on the bounds are copied, showing that both ends are inclusive and the
  // filter applies.
  EXPECT_EQ(copied, (std::vector<std::string>{"event-at-end.log", "event-at-start.log"}));
  EXPECT_EQ(sink->all(), "");
}

TEST(AggregatorTest, WholeBundleZipped) {
  TempDir tmp;
  std::string logs = tmp / "logs";
  // A 300 KiB line checks that long lines are copied whole and still scrubbed.
  std::string long_line(300 * 1024, 'x');
  // The log has a CRLF ending, an address with a zone, no final line feed and a bracketed address
  // with a port.
  WriteFile(logs + "/event-service.log",
            "start 10.0.0.1 and fe80::1%eth0\r\n" + long_line + " 10.0.0.1\nlast [::1]:80");
  WriteFile(logs + "/archived/event-service.log", "archived 10.0.0.2\n");
  WriteGzip(logs + "/archived/event-service-1.log.gz", "zipped 10.0.0.1\nand 2001:db8::7\n");
  WriteFile(logs + "/router-service.log", "not ours\n");

  ConfigFile yaml{nlohmann::json::parse(
                      R"({"shared":{"database":{"password":"pw","url":"postgres://u:p@db/x",
                          "port":5432},"security":{"joinKey":"jk"}},"event":{"name":"e"}})"),
                  "system.yaml", ConfigFileType::kYaml};
  ConfigFile json{nlohmann::json::parse(R"({"b":{"apiToken":12},"a":[1,"x"]})"), "event.json",
                  ConfigFileType::kJson};
  ConfigFile toml{nlohmann::json::parse(R"({"engine":{"secret":"s","workers":4}})"),
                  "engine.toml", ConfigFileType::kToml};
  // An unknown type code makes only this configuration fail; the error is logged and the bundle
  // still succeeds.
  ConfigFile bad{nlohmann::json::object(), "other.conf", ConfigFileType(7)};

  auto sink = std::make_shared<CaptureSink>();
  auto aggregator = NewAggregator(
      {WithStackAndHeapDumps(2, std::chrono::milliseconds(0)), WithSystemInfo(),
       WithConfiguration({yaml, json, toml, bad}),
       WithLogs(logs, TimePoint::min(), TimePoint::max(), true,
                [](std::string_view name) { return name.starts_with("event"); })},
      Node(), log::NewDefaultLogger(sink));
  std::string dir = tmp / "bundle-7";
  fs::create_directories(dir);
  ASSERT_TRUE(aggregator->AggregateInto(Background(), dir, Bundle{"b7", "name", ""}).has_value());
  EXPECT_EQ(sink->all(),
            "[ERROR] Failed writing 'other.conf' config for support bundle id 'b7'; error: "
            "unsupported configuration file type with code: 7\n");

  std::string archive = tmp / "out/bundle-7.zip";
  fs::create_directories(tmp / "out");
  ASSERT_TRUE(ZipDir(Background(), dir, {WithTargetZipPath(archive)}).has_value());
  EXPECT_EQ(ModeOf(archive), 0600u);
  auto entries = Unzip(archive);

  // No entry is expected for other.conf or router-service.log.
  std::vector<std::string> want_names = {
      "bundle-7/node_manifest.json",
      "bundle-7/system/system-info.json",
      "bundle-7/conf/effective-system.yaml",
      "bundle-7/conf/effective-event.json",
      "bundle-7/conf/effective-engine.toml",
      "bundle-7/logs/event-service.log",
      "bundle-7/logs/archived/event-service.log",
      "bundle-7/logs/archived/event-service-1.log.gz",
      "bundle-7/thread_dumps/cpu_profile.txt",
  };
  for (std::string kind : {"stack_blocking", "stack_all", "heap_dump", "heap_dump_allocs",
                           "stack_threadcreate", "stack_mutex"}) {
    // Six dump kinds times two passes, numbered from 0.
    for (int pass : {0, 1}) want_names.push_back("bundle-7/thread_dumps/" + kind + "_" + std::to_string(pass) + ".txt");
  }
  for (const auto& name : want_names) {
    ASSERT_TRUE(entries.count(name)) << name;
    EXPECT_EQ(entries[name].mode, 0600u) << name;
  }
  // The archive holds exactly the expected entries, nothing more.
  EXPECT_EQ(entries.size(), want_names.size());
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // On disk, directories are expected at 0700 and files at 0600.
    EXPECT_EQ(ModeOf(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
  }

  // Configuration: secrets and URL credentials masked, keys sorted.
  EXPECT_EQ(entries["bundle-7/conf/effective-system.yaml"].content,
            "event:\n"
            "    name: e\n"
            "shared:\n"
            "    database:\n"
            "        password: '*****'\n"
            "        port: 5432\n"
            "        url: postgres://u:*****@db/x\n"
            "    security:\n"
            "        joinKey: '*****'\n");
  EXPECT_EQ(entries["bundle-7/conf/effective-event.json"].content,
            "{\n\t\"a\": [\n\t\t1,\n\t\t\"x\"\n\t],\n\t\"b\": {\n\t\t\"apiToken\": \"*****\"\n\t}\n}");
  EXPECT_NE(entries["bundle-7/conf/effective-engine.toml"].content.find("secret = '*****'"),
            std::string::npos)
      << entries["bundle-7/conf/effective-engine.toml"].content;

  // Logs: addresses scrubbed with one key for the whole bundle, long lines whole, CR
  // dropped, a final line feed added, compressed logs still compressed.
  const std::string& log = entries["bundle-7/logs/event-service.log"].content;
  EXPECT_EQ(log.find("10.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find("fe80"), std::string::npos);
  std::size_t tok = log.find("Scrubbed-IP-");
  ASSERT_NE(tok, std::string::npos);
  // The token runs up to the next space; reusing it below shows the same address gets the same
  // token in every file of the bundle, gzip content included.
  std::string token_10_0_0_1 = log.substr(tok, log.find(' ', tok) - tok);
  EXPECT_NE(log.find(long_line + " " + token_10_0_0_1 + "\n"), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 1), "\n");
  // The bracketed "::1" before ":80" is replaced inside the brackets.
  EXPECT_NE(log.find("last [Scrubbed-IP-"), std::string::npos);
  EXPECT_NE(entries["bundle-7/logs/archived/event-service.log"].content.find("archived Scrubbed-IP-"),
            std::string::npos);
  std::string unzipped = Gunzip(entries["bundle-7/logs/archived/event-service-1.log.gz"].content);
  EXPECT_EQ(unzipped.rfind("zipped " + token_10_0_0_1 + "\nand Scrubbed-IP-", 0), 0u) << unzipped;

  auto manifest = nlohmann::ordered_json::parse(entries["bundle-7/node_manifest.json"].content);
  // The manifest keys come in this fixed order, with the bundle's empty third field left out of
  // bundle_info.
  EXPECT_EQ(manifest.dump(),
            R"({"service_type":"ovsw","microservice_name":"event","microservice_version":"1.2.3",)"
            R"("service_id":"ovevt@01hqz","node_id":"node-1","bundle_info":{"id":"b7","name":"name"}})");
  auto info = nlohmann::ordered_json::parse(entries["bundle-7/system/system-info.json"].content);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // System information keys are checked in their written order.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "total_memory", "process_memory", "host",
                                            "os_arch", "os_name", "os_version"}));
  EXPECT_GT(info["total_memory"].get<std::int64_t>(), 0);
  EXPECT_FALSE(info["cpu"].empty());
  EXPECT_EQ(info["os_name"], "linux");
  EXPECT_NE(entries["bundle-7/thread_dumps/stack_all_0.txt"].content.find("thread "),
            std::string::npos);
}

TEST(AggregatorTest, WiringErrorsAndEndedContexts) {
  // An aggregator with no options throws PanicError; a context cancelled before aggregation gives
  // a kCanceled error.
  EXPECT_THROW(NewAggregator({}, Node(), log::NilLogger()), panicutil::PanicError);

  TempDir tmp;
  auto aggregator = NewAggregator({WithSystemInfo()}, Node(), log::NilLogger());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto st = aggregator->AggregateInto(ctx, tmp.path(), Bundle{"b", "", ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
}

TEST(ZipTest, TargetsAndEmptyDirectories) {
  TempDir tmp;
  std::string dir = tmp / "b";
  WriteFile(dir + "/a.txt", "a");
  WriteFile(dir + "/sub/b.txt", "b");
  fs::create_directories(dir + "/empty");

  // The default target lies beside the directory.
  ASSERT_TRUE(ZipDir(Background(), dir).has_value());
  auto entries = Unzip(tmp / "b.zip");
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["b/a.txt"].content, "a");
  EXPECT_EQ(entries["b/sub/b.txt"].content, "b");

  // A second run refuses to overwrite the existing archive.
  auto again = ZipDir(Background(), dir);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "archive already exists: " + (tmp / "b.zip"));

  WriteFile(dir + "/c.txt", "c");
  // WithForceWrite replaces the archive, which now holds the added third file and keeps mode 0600.
  ASSERT_TRUE(ZipDir(Background(), dir, {WithForceWrite()}).has_value());
  EXPECT_EQ(Unzip(tmp / "b.zip").size(), 3u);
  EXPECT_EQ(ModeOf(tmp / "b.zip"), 0600u);

  // A missing source directory fails with the target in the message and leaves no archive behind.
  auto missing = ZipDir(Background(), tmp / "nope", {WithTargetZipPath(tmp / "n.zip")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("failed to populate archive '" + (tmp / "n.zip") + "'", 0),
            0u);
  EXPECT_FALSE(fs::exists(tmp / "n.zip"));
}

}  // namespace
}  // namespace ov::supportbundle
