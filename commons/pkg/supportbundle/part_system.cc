// "system/system-info.json": the host's processors, memory and platform, and the
// process's memory, from /proc, /etc and uname.
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commons/pkg/core/json.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/supportbundle/parts.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle::parts {

namespace {

using Json = nlohmann::ordered_json;

// Cuts spaces, tabs, CR and LF from both ends; an all-blank input gives "".
std::string Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// strtoll reads the leading number and stops at the first other character, so "512 KB" gives 512
// and text without a number gives 0.
std::int64_t ToInt(std::string_view s) { return std::strtoll(std::string(s).c_str(), nullptr, 10); }

// One object per processor of /proc/cpuinfo.
Result<Json> CpuInfo() {
  OV_ASSIGN_OR_RETURN(std::string text, ReadSmallFile("/proc/cpuinfo"));
  Json list = Json::array();
  Json cpu;
  // Appends the object being built, if there is one, and leaves cpu null; it runs at each new
  // processor line and once after the last line.
  auto flush = [&] {
    if (!cpu.is_null()) list.push_back(std::move(cpu));
    cpu = Json();
  };
  // Defaults that give every processor object all keys, even when its block lacks some of them.
  auto fresh = [] {
    return Json{{"cpu", 0},         {"vendorId", ""},   {"family", ""},   {"model", ""},
                {"stepping", 0},    {"physicalId", ""}, {"coreId", ""},   {"cores", 0},
                {"modelName", ""},  {"mhz", 0.0},       {"cacheSize", 0}, {"flags", Json::array()},
                {"microcode", ""}};
  };
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys are trimmed because cpuinfo pads them before the colon, e.g. "cpu MHz\t\t: 2400.000"
    // gives the key "cpu MHz" and an mhz of 2400.0.
    std::string key = Trim(std::string_view(line).substr(0, colon));
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    // A "processor" line starts a new object; lines before the first one are skipped, and a file
    // without any gives an empty array.
    if (key == "processor") {
      flush();
      cpu = fresh();
      cpu["cpu"] = ToInt(value);
      continue;
    }
    if (cpu.is_null()) continue;
    if (key == "vendor_id") cpu["vendorId"] = value;
    else if (key == "cpu family") cpu["family"] = value;
    else if (key == "model") cpu["model"] = value;
    else if (key == "stepping") cpu["stepping"] = ToInt(value);
    else if (key == "physical id") cpu["physicalId"] = value;
    else if (key == "core id") cpu["coreId"] = value;
    else if (key == "cpu cores") cpu["cores"] = ToInt(value);
    else if (key == "model name") cpu["modelName"] = value;
    else if (key == "cpu MHz") cpu["mhz"] = std::strtod(value.c_str(), nullptr);
    else if (key == "cache size") cpu["cacheSize"] = ToInt(value);  // "512 KB": the number
    else if (key == "microcode") cpu["microcode"] = value;
    else if (key == "flags") {
      // Flags are split on white space, so "fpu vme sse" gives three strings.
      Json flags = Json::array();
      std::istringstream words(value);
      for (std::string w; words >> w;) flags.push_back(w);
      cpu["flags"] = std::move(flags);
    }
  }
  flush();
  return list;
}

// A "Key:   <n> kB" line of a /proc file, in bytes.
Result<std::int64_t> KiBField(const std::string& path, std::string_view key) {
  // Example: "MemTotal:   16384 kB" gives 16384 × 1024 = 16777216. The colon must follow the key
  // directly, so "Mem" does not match; an absent key is an error naming the path.
  OV_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(path));
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return ToInt(Trim(std::string_view(line).substr(key.size() + 1))) * 1024;
    }
  }
  return Unexpected(std::string(key) + " not found in " + path);
}

// KEY=value of an os-release file, unquoted.
std::string OsRelease(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Checking for '=' right after the key keeps "ID" from matching an "ID_LIKE=" line.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      std::string v = line.substr(key.size() + 1);
      // The quotes are removed by cutting the first and last character, so ID="ubuntu" gives
      // ubuntu.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// The host object with every value empty or 0 (also what a failed query leaves).
Json EmptyHost() {
  return Json{{"hostname", ""},       {"uptime", 0},           {"bootTime", 0},
              {"procs", 0},           {"os", ""},              {"platform", ""},
              {"platformFamily", ""}, {"platformVersion", ""}, {"kernelVersion", ""},
              {"kernelArch", ""},     {"virtualizationSystem", ""}, {"virtualizationRole", ""},
              {"hostId", ""}};
}

// The query fails only when gethostname, /proc/uptime or /proc/stat fails; the other sources are
// optional and leave their defaults.
Result<Json> HostInfo() {
  Json host = EmptyHost();
  host["os"] = "linux";
  char name[256] = {};
  // The buffer is zero-filled and one byte is held back, so the name ends in NUL even when
  // truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return Unexpected("gethostname failed");
  host["hostname"] = name;
  OV_ASSIGN_OR_RETURN(std::string uptime, ReadSmallFile("/proc/uptime"));
  // The first number of /proc/uptime is seconds since boot and is truncated, so "12345.67 ..."
  // gives 12345.
  host["uptime"] = std::uint64_t(std::strtod(uptime.c_str(), nullptr));
  OV_ASSIGN_OR_RETURN(std::string stat, ReadSmallFile("/proc/stat"));
  // Searching with the leading newline matches only a line that starts with "btime "; p + 7 skips
  // "\nbtime ".
  if (std::size_t p = stat.find("\nbtime "); p != std::string::npos) {
    host["bootTime"] = std::uint64_t(ToInt(std::string_view(stat).substr(p + 7)));
  }
  std::uint64_t procs = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Process directories are named by pid and start with 1 to 9; other entries do not.
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++procs;
    }
    ::closedir(d);
  }
  host["procs"] = procs;
  if (auto os = ReadSmallFile("/etc/os-release")) {
    std::string id = OsRelease(*os, "ID");
    host["platform"] = id;
    std::string like = OsRelease(*os, "ID_LIKE");
    // ID_LIKE="rhel fedora" gives "rhel"; without ID_LIKE, the family is the ID itself.
    host["platformFamily"] = like.empty() ? id : like.substr(0, like.find(' '));
    host["platformVersion"] = OsRelease(*os, "VERSION_ID");
  }
  // When /etc/debian_version exists, it overrides VERSION_ID.
  if (auto debian = ReadSmallFile("/etc/debian_version")) host["platformVersion"] = Trim(*debian);
  utsname uts{};
  if (::uname(&uts) == 0) {
    host["kernelVersion"] = uts.release;
    host["kernelArch"] = uts.machine;
  }
  if (osutil::Exists("/.dockerenv")) {
    host["virtualizationSystem"] = "docker";
    host["virtualizationRole"] = "guest";
  }
  if (auto id = ReadSmallFile("/etc/machine-id")) host["hostId"] = Trim(*id);
  return host;
}

// The architecture name is fixed at compile time.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

class SystemInfoPart final : public SingleFilePart {
 public:
  explicit SystemInfoPart(log::ErrorLogger logger)
      : SingleFilePart("system"), logger_(std::move(logger)) {}

  // Each query that fails is logged under its name and replaced by null, 0 or the empty host, so
  // the file holds whatever succeeded; a failed write is logged and Ok is still returned.
  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    auto failed = [&](std::string_view what, const Error& e) {
      logger_.Errorfc(ctx, "Failed getting '%s' system info for support bundle id '%s'; error: %+v",
                      what, bundle.id, e);
    };
    Json info = Json::object();
    auto cpu = CpuInfo();
    if (!cpu) failed("cpu", cpu.error());
    info["cpu"] = cpu ? std::move(*cpu) : Json();
    auto total = KiBField("/proc/meminfo", "MemTotal");
    if (!total) failed("totalMemory", total.error());
    info["total_memory"] = total ? *total : 0;
    // The process's resident memory stands for what it has obtained from the system.
    auto rss = KiBField("/proc/self/status", "VmRSS");
    // If VmRSS cannot be read, 0 is written without logging.
    info["process_memory"] = rss ? *rss : 0;
    auto host = HostInfo();
    if (!host) failed("host", host.error());
    // Copied before the host object is moved; os_version is empty when the host query failed.
    std::string platform_version =
        host ? (*host)["platformVersion"].get<std::string>() : std::string();
    info["host"] = host ? std::move(*host) : EmptyHost();
    info["os_arch"] = kArch;
    info["os_name"] = "linux";
    info["os_version"] = platform_version;
    Status st = WritePrivateFile(osutil::JoinPath(dir, "system-info.json"),
                                 json::MarshalIndent(info, "", "\t"));
    if (!st) {
      logger_.Errorfc(ctx, "Failed writing system info for support bundle id '%s'; error: %+v",
                      bundle.id, st.error());
    }
    return Ok();
  }

 private:
  log::ErrorLogger logger_;
};

}  // namespace

std::unique_ptr<PartAggregator> NewSystemInfoPart(log::ErrorLogger logger) {
  return std::make_unique<SystemInfoPart>(std::move(logger));
}

}  // namespace ov::supportbundle::parts
