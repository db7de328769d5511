// "thread_dumps": what this process can tell about its threads and memory, in passes.
//
// The runtime offers no sampled heap profiles, lock-contention or blocking profiles, so
// each dump kind is the nearest figure Linux and glibc give:
//   stack_all          every thread: name, state, kernel wait channel, processor time,
//                      its kernel stack when readable, and the stack of the dumping
//                      thread itself
//   stack_blocking     the threads that are waiting, with the system call they wait in
//   stack_mutex        the threads waiting on a futex (locks, condition variables) and
//                      their context switches
//   stack_threadcreate every thread with its start time
//   heap_dump          the process's memory figures and glibc's allocator state
//   heap_dump_allocs   the memory map summary and the allocator's totals
// The processor profile is the processor time of every thread over the profile's span.
// Files are text, named "<kind>_<pass>.txt" and "cpu_profile.txt".
#include <dirent.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/timefmt.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/supportbundle/parts.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle::parts {

namespace {

// One thread's figures from /proc/self/task/<tid>; any that could not be read or parsed keep the
// defaults shown here.
struct TaskInfo {
  long tid = 0;
  std::string name;
  char state = '?';
  unsigned long long utime = 0;  // clock ticks
  unsigned long long stime = 0;
  unsigned long long start = 0;  // clock ticks after boot
  std::string wchan;
  long syscall = -1;  // -1: running or unknown
  // Taken from the status file's voluntary_ctxt_switches and nonvoluntary_ctxt_switches lines; 0
  // when either is absent.
  long voluntary = 0;
  long involuntary = 0;
};

// Drops trailing newlines and spaces only, which is enough for the one-word wchan file.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Returns the number after "key:" in a status text, with strtol skipping the tab after the colon,
// e.g. "voluntary_ctxt_switches:\t42" gives 42; a missing key gives 0, as does text that is not a
// number.
long StatusField(const std::string& status, std::string_view key) {
  std::size_t p = status.find(std::string(key) + ":");
  if (p == std::string::npos) return 0;
  return std::strtol(status.c_str() + p + key.size() + 1, nullptr, 10);
}

// Takes a snapshot of the threads in tid order. The directory is listed first and each thread is
// read afterwards, so a thread that ends in between is dropped and one that starts in between is
// missed; different threads are read at slightly different moments.
std::vector<TaskInfo> Tasks() {
  std::vector<long> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Only names starting with a digit are thread ids, which skips "." and "..".
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  std::vector<TaskInfo> out;
  for (long tid : tids) {
    TaskInfo t;
    t.tid = tid;
    std::string base = Sprintf("/proc/self/task/%d/", tid);
    auto stat = ReadSmallFile(base + "stat");
    if (!stat) continue;  // the thread has ended
    // The name sits in parentheses and may itself hold spaces or ')', so it is bounded by the
    // first '(' and the last ')'; e.g. "12 (a) b) S 1 ..." gives the name "a) b".
    std::size_t open = stat->find('(');
    std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    t.name = stat->substr(open + 1, close - open - 1);
    // close + 2 skips ") ", so f[0] is the state, field 3 of the line, and field n is f[n - 3].
    std::istringstream rest(stat->substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // Fields after the name, from 3 (state): utime 14, stime 15, starttime 22.
    if (f.size() > 19) {
      // Reached only with at least 20 fields, so f[19] exists; with fewer, the state stays '?' and
      // the times stay 0.
      t.state = f[0].empty() ? '?' : f[0][0];
      t.utime = std::strtoull(f[11].c_str(), nullptr, 10);
      t.stime = std::strtoull(f[12].c_str(), nullptr, 10);
      t.start = std::strtoull(f[19].c_str(), nullptr, 10);
    }
    // An unreadable wchan file leaves the field empty, and ThreadLine then prints "-".
    if (auto w = ReadSmallFile(base + "wchan")) t.wchan = Trim(*w);
    if (auto s = ReadSmallFile(base + "syscall")) {
      // The syscall file begins with a call number only while the thread is inside a system call;
      // "running" or any other non-digit text leaves -1.
      if (!s->empty() && s->front() >= '0' && s->front() <= '9') t.syscall = std::strtol(s->c_str(), nullptr, 10);
    }
    if (auto s = ReadSmallFile(base + "status")) {
      t.voluntary = StatusField(*s, "voluntary_ctxt_switches");
      t.involuntary = StatusField(*s, "nonvoluntary_ctxt_switches");
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Converts clock ticks to seconds with the kernel's tick rate, read once; if sysconf fails, 100
// per second is assumed, so 250 ticks give 2.50s.
double Seconds(unsigned long long ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return double(ticks) / double(hz > 0 ? hz : 100);
}

// Every dump starts with its kind, the process id and the current wall-clock time, followed by a
// blank line.
std::string Header(std::string_view kind) {
  return Sprintf("%s of process %d at %s\n\n", kind, int(::getpid()),
                 FormatRFC3339Nano(std::chrono::system_clock::now()));
}

// The per-thread line shared by the stack dumps; an empty wchan is shown as "-".
std::string ThreadLine(const TaskInfo& t) {
  return Sprintf("thread %d %q state %c cpu user %.2fs system %.2fs wchan %s\n", t.tid, t.name,
                 t.state, Seconds(t.utime), Seconds(t.stime), t.wchan.empty() ? "-" : t.wchan);
}

// A thread whose kernel stack file is unreadable or empty gets only its line. The one user-space
// stack available is the calling thread's own, taken with boost::stacktrace and placed after all
// threads.
std::string StackAll() {
  std::string out = Header("threads");
  for (const auto& t : Tasks()) {
    out += ThreadLine(t);
    if (auto stack = ReadSmallFile(Sprintf("/proc/self/task/%d/stack", t.tid)); stack && !stack->empty()) {
      out += *stack;
    }
  }
  out += "\nstack of the dumping thread:\n";
  out += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  return out;
}

// Keeps 'S' (interruptible sleep) and 'D' (uninterruptible sleep) threads and leaves out running
// and other states; each line adds the system call number, which is -1 when it was not readable.
std::string StackBlocking() {
  std::string out = Header("waiting threads");
  for (const auto& t : Tasks()) {
    if (t.state != 'S' && t.state != 'D') continue;
    out += ThreadLine(t);
    out += Sprintf("  system call %d, context switches voluntary %d involuntary %d\n", t.syscall,
                   t.voluntary, t.involuntary);
  }
  return out;
}

// Threads are selected by their current system call number alone, so any thread inside futex is
// listed and none whose syscall file was unreadable.
std::string StackMutex() {
  std::string out = Header("threads waiting on a futex");
  for (const auto& t : Tasks()) {
    if (t.syscall != SYS_futex) continue;
    out += ThreadLine(t);
    out += Sprintf("  context switches voluntary %d involuntary %d\n", t.voluntary, t.involuntary);
  }
  return out;
}

// stable_sort keeps the tid order among threads with equal start ticks; start counts ticks after
// boot, so 12345 ticks at 100 Hz read as 123.45s.
std::string StackThreadCreate() {
  std::string out = Header("threads by start");
  std::vector<TaskInfo> tasks = Tasks();
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const TaskInfo& a, const TaskInfo& b) { return a.start < b.start; });
  for (const auto& t : tasks) {
    out += Sprintf("thread %d %q started %.2fs after boot\n", t.tid, t.name, Seconds(t.start));
  }
  return out;
}

// glibc's allocator totals: uordblks is bytes handed out, fordblks is bytes free inside the
// arenas, and keepcost is what trimming the top could give back.
std::string Mallinfo() {
  struct mallinfo2 mi = ::mallinfo2();
  return Sprintf(
      "allocator: arena %d bytes, mmapped %d bytes in %d regions, in use %d bytes, free %d bytes, "
      "releasable %d bytes\n",
      mi.arena, mi.hblkhd, mi.hblks, mi.uordblks, mi.fordblks, mi.keepcost);
}

// Adds the Vm*, Rss* and Threads lines of /proc/self/status, then the allocator totals, then
// glibc's malloc_info XML.
std::string HeapDump() {
  std::string out = Header("memory");
  if (auto status = ReadSmallFile("/proc/self/status")) {
    std::istringstream in(*status);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
        out += line + "\n";
      }
    }
  }
  out += Mallinfo();
  char* buf = nullptr;
  std::size_t size = 0;
  // open_memstream gathers the XML in a growing buffer; buf and size are valid only after fclose,
  // and the buffer has to be released with free.
  if (FILE* mem = ::open_memstream(&buf, &size)) {
    ::malloc_info(0, mem);
    std::fclose(mem);
    out += "\n";
    out.append(buf, size);
    std::free(buf);
  }
  return out;
}

// smaps_rollup sums the memory figures over all mappings and is copied whole when it can be read.
std::string HeapDumpAllocs() {
  std::string out = Header("memory map summary");
  if (auto rollup = ReadSmallFile("/proc/self/smaps_rollup")) out += *rollup;
  out += Mallinfo();
  return out;
}

// A dump kind: the file name prefix, the function that produces its text, and whether the
// allocator is trimmed before each pass.
struct DumpKind {
  std::string_view file;
  std::string (*make)();
  bool heap;
};

// Descriptors are made in this order, one per entry; DumpDescriptor keeps a reference into this
// array, which lasts as long as the program.
constexpr DumpKind kKinds[] = {
    {"stack_blocking", StackBlocking, false},     {"stack_all", StackAll, false},
    {"heap_dump", HeapDump, true},                {"heap_dump_allocs", HeapDumpAllocs, true},
    {"stack_threadcreate", StackThreadCreate, false}, {"stack_mutex", StackMutex, false},
};

class DumpDescriptor final : public AggregationDescriptor {
 public:
  DumpDescriptor(const DumpKind& kind, int count, std::chrono::milliseconds interval,
                 log::ErrorLogger logger)
      : kind_(kind), count_(count), interval_(interval), logger_(std::move(logger)) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    for (int pass = 0; pass < count_; ++pass) {
      // Cancellation is checked before each pass; the error returned is the context's, or
      // ErrCanceled when the context has none.
      if (ctx.IsDone()) return Unexpected(ctx.Err().value_or(ErrCanceled()));
      // Return freed memory to the system first, so that the figures are current.
      if (kind_.heap) ::malloc_trim(0);
      std::string path = osutil::JoinPath(dir, Sprintf("%s_%d.txt", kind_.file, pass));
      // A failed write is logged and the next pass still runs; only cancellation makes the method
      // fail, and a count of 0 or less writes nothing and returns Ok.
      if (Status st = WritePrivateFile(path, kind_.make()); !st) {
        logger_.Errorfc(ctx, "Failed writing '%s' stack traces for support bundle id '%s'; error: %+v",
                        kind_.file, bundle.id, st.error());
      }
      // A cancelled bundle does not wait out the pause; the next pass reports it.
      if (interval_.count() > 0) ctx.Done().WaitFor(interval_);
    }
    return Ok();
  }

 private:
  const DumpKind& kind_;
  int count_;
  std::chrono::milliseconds interval_;
  log::ErrorLogger logger_;
};

// Yields one DumpDescriptor per kKinds entry, all sharing the same count, interval and logger.
class StackAndHeapPart final : public PartAggregator {
 public:
  StackAndHeapPart(int count, std::chrono::milliseconds interval, log::ErrorLogger logger)
      : count_(count), interval_(interval), logger_(std::move(logger)) {}
  std::string DirName() const override { return "thread_dumps"; }
  Result<std::vector<std::unique_ptr<AggregationDescriptor>>> Descriptors() override {
    std::vector<std::unique_ptr<AggregationDescriptor>> out;
    for (const auto& kind : kKinds) {
      out.push_back(std::make_unique<DumpDescriptor>(kind, count_, interval_, logger_));
    }
    return out;
  }

 private:
  int count_;
  std::chrono::milliseconds interval_;
  log::ErrorLogger logger_;
};

// Measures processor time per thread over a span: it takes a snapshot of all threads, waits for
// the duration or for cancellation, takes a second snapshot and writes the differences.
class CpuProfilePart final : public SingleFilePart {
 public:
  CpuProfilePart(std::chrono::milliseconds duration, log::ErrorLogger logger)
      : SingleFilePart("thread_dumps"), duration_(duration), logger_(std::move(logger)) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    std::string path = osutil::JoinPath(dir, "cpu_profile.txt");
    // The file is created before measuring; if that fails, the error is logged, the measurement
    // still runs, and nothing is written.
    auto file = CreatePrivateFile(path);
    if (!file) {
      logger_.Errorfc(ctx, "Failed writing cpu profile for support bundle id '%s'; error: %+v",
                      bundle.id, file.error());
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<TaskInfo> before = Tasks();
    // ended is true when the context finished during the wait, or already before it when there is
    // no duration; in either case the second snapshot is still taken.
    bool ended = duration_.count() > 0 ? ctx.Done().WaitFor(duration_) : ctx.IsDone();
    std::vector<TaskInfo> after = Tasks();
    // span is the real elapsed time including both snapshots, e.g. 10.004s for a 10s duration.
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (file) {
      std::map<long, const TaskInfo*> first;
      // These pointers point into before, which lives until the method returns.
      for (const auto& t : before) first[t.tid] = &t;
      std::string out = Header("processor use");
      out += Sprintf("span %.3fs\n", span);
      // Only threads alive at the end are listed; a thread started during the span has no entry in
      // first and shows its whole time, and a thread that ended is left out.
      for (const auto& t : after) {
        auto it = first.find(t.tid);
        unsigned long long u = t.utime, s = t.stime;
        if (it != first.end()) {
          // min stops the unsigned difference from wrapping when a reused thread id has less time
          // than the old thread, giving 0; e.g. utime 500 before and 740 after gives 240 ticks,
          // 2.40s at 100 Hz.
          u -= std::min(u, it->second->utime);
          s -= std::min(s, it->second->stime);
        }
        out += Sprintf("thread %d %q user %.2fs system %.2fs\n", t.tid, t.name, Seconds(u), Seconds(s));
      }
      Status st = file->Write(out);
      // Close runs only after a successful write, so the error logged is the first one.
      if (st) st = file->Close();
      if (!st) {
        logger_.Errorfc(ctx, "Failed writing cpu profile for support bundle id '%s'; error: %+v",
                        bundle.id, st.error());
      }
    }
    // After a cancelled wait the profile for the shorter span is still written, and then the
    // cancellation is reported.
    if (ended) return Unexpected(ctx.Err().value_or(ErrCanceled()));
    return Ok();
  }

 private:
  std::chrono::milliseconds duration_;
  log::ErrorLogger logger_;
};

}  // namespace

std::unique_ptr<PartAggregator> NewStackAndHeapPart(int count, std::chrono::milliseconds interval,
                                                    log::ErrorLogger logger) {
  return std::make_unique<StackAndHeapPart>(count, interval, std::move(logger));
}

std::unique_ptr<PartAggregator> NewCpuProfilePart(std::chrono::milliseconds duration,
                                                  log::ErrorLogger logger) {
  return std::make_unique<CpuProfilePart>(duration, std::move(logger));
}

}  // namespace ov::supportbundle::parts
