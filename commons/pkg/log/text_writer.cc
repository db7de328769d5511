#include "commons/pkg/log/text_writer.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "commons/pkg/core/timefmt.h"
#include "commons/pkg/core/utf8.h"

namespace ov::log {
namespace {

constexpr std::string_view kThreadBlanks = "                    ";  // 20
constexpr std::string_view kEsc = "\x1b[";
constexpr std::string_view kReset = "\x1b[0m";

// Two memchr scans beat find_first_of, which tests each byte against the set in turn.
bool HasLineBreak(std::string_view text) {
  return std::memchr(text.data(), '\n', text.size()) != nullptr ||
         std::memchr(text.data(), '\r', text.size()) != nullptr;
}

bool IsAscii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Appends `text` escaped, padded and cut as a fixed-width column. Columns are short, so
// one pass over the bytes answers both questions (line breaks? all ASCII?) at once.
void AppendColumn(std::string& out, std::string_view text, size_t width, bool cut) {
  unsigned char high = 0;
  bool line_break = false;
  for (char c : text) {
    high |= static_cast<unsigned char>(c);
    line_break |= (c == '\n') | (c == '\r');
  }
  if (line_break) {
    std::string escaped;
    AppendEscapedLineBreaks(escaped, text);
    AppendPadded(out, escaped, width, cut);
    return;
  }
  if (high < 0x80) {
    if (cut && text.size() > width) text = text.substr(0, width);
    out.append(text);
    if (text.size() < width) out.append(width - text.size(), ' ');
    return;
  }
  AppendPadded(out, text, width, cut);
}

// "[" text "]" with CR/LF escaped.
void AppendBracketed(std::string& out, std::string_view text) {
  out.push_back('[');
  AppendEscapedLineBreaks(out, text);
  out.push_back(']');
}

// Unicode simple upper-case mapping of one code point, from the C library's tables of
// the C.UTF-8 locale (which cover all of Unicode, unlike the plain C locale's).
char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8_locale == locale_t{}) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8_locale));
}

// The time as 2006-01-02T15:04:05.000Z in UTC. The text of the whole second is kept per
// thread, so most lines format only their milliseconds.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms_since_epoch = duration_cast<milliseconds>(t.time_since_epoch()).count();
  if (t == kZeroTime || ms_since_epoch < 0) {
    AppendRFC3339Milli(out, t);
    return;
  }
  struct SecondCache {
    long long second = -1;
    std::string prefix;  // "2006-01-02T15:04:05."
  };
  thread_local SecondCache cache;
  long long second = ms_since_epoch / 1000;
  if (second != cache.second) {
    cache.prefix.clear();
    AppendRFC3339Milli(cache.prefix, time_point<system_clock, seconds>(seconds(second)));
    cache.prefix.resize(20);
    cache.second = second;
  }
  int ms = static_cast<int>(ms_since_epoch % 1000);
  const char tail[4] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10), 'Z'};
  out.append(cache.prefix).append(tail, sizeof tail);
}

void AppendLevel(std::string& out, std::optional<Level> level, bool color) {
  std::string_view name = level ? LevelName(*level) : std::string_view();
  if (color && name == "panic") name = "error";
  std::array<char, 7> text{'[', ' ', ' ', ' ', ' ', ' ', ']'};
  for (size_t i = 0; i < name.size() && i < 5; ++i) {
    char c = name[i];
    text[1 + i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view part(text.data(), text.size());
  if (color) {
    out.append(Colorize(part, "", name, false));
  } else {
    out.append(part);
  }
}

void AppendCaller(std::string& out, const std::optional<CallSite>& caller) {
  if (!caller) {
    AppendPadded(out, ".", 30, true);
    return;
  }
  std::string_view file = caller->file;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // "file:line" is cut to 30 anyway, so it is put together in a small buffer.
  char text[64];
  size_t n = std::min(file.size(), sizeof text - 12);
  std::memcpy(text, file.data(), n);
  text[n++] = ':';
  auto [end, ec] = std::to_chars(text + n, text + sizeof text, caller->line);
  AppendColumn(out, std::string_view(text, static_cast<size_t>(end - text)), 30, true);
}

// "- ", the message with its first character upper-cased (an invalid first byte is
// written as U+FFFD), then the stack trace of a panic line after a line feed.
void AppendMessage(std::string& out, std::string_view message, std::string_view stack) {
  out.append("- ");
  if (!message.empty()) {
    utf8::DecodedRune first = utf8::DecodeRune(message);
    utf8::AppendRune(out, ToUpper(first.rune));
    AppendEscapedLineBreaks(out, message.substr(static_cast<size_t>(first.size)));
  }
  if (!stack.empty()) {
    out.push_back('\n');
    out.append(stack);
  }
}

bool IsOwnField(std::string_view name) {
  static constexpr std::string_view kOwn[] = {"time",    "application", "level",  "traceId",
                                              "caller",  "threadid",    "tenantId", "message",
                                              "logger",  "spanId",      "spanTraceId"};
  return std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn);
}

// The fields that are not parts of the line: the logger's name, the span ids and the
// MDC, sorted by name with "error" first. MDC fields that would shadow one of the
// line's own fields are left out.
void AppendFields(std::string& out, const Event& event) {
  using Field = std::pair<std::string_view, std::string_view>;
  std::vector<Field> fields;
  if (event.logger) fields.emplace_back("logger", *event.logger);
  if (!event.span_id.empty()) fields.emplace_back("spanId", event.span_id);
  if (!event.span_trace_id.empty()) fields.emplace_back("spanTraceId", event.span_trace_id);
  if (event.mdc != nullptr) {
    for (const auto& [name, value] : *event.mdc) {
      if (!IsOwnField(name)) fields.emplace_back(name, value);
    }
  }
  if (fields.empty()) return;
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.first < b.first; });
  auto error = std::find_if(fields.begin(), fields.end(),
                            [](const Field& f) { return f.first == "error"; });
  if (error != fields.end()) std::rotate(fields.begin(), error, error + 1);
  out.push_back(' ');
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (name != "application" && name != "logger") AppendBracketed(out, name);
    AppendBracketed(out, value);
  }
}

}  // namespace

void AppendEscapedLineBreaks(std::string& out, std::string_view text) {
  if (!HasLineBreak(text)) {
    out.append(text);
    return;
  }
  while (!text.empty()) {
    size_t pos = text.find_first_of("\r\n");
    if (pos == std::string_view::npos) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, pos));
    out.append(text[pos] == '\r' ? "\\r" : "\\n");
    text.remove_prefix(pos + 1);
  }
}

void AppendPadded(std::string& out, std::string_view text, size_t width, bool cut) {
  size_t count;
  if (IsAscii(text)) {
    if (cut && text.size() > width) text = text.substr(0, width);
    count = text.size();
  } else {
    if (cut) text = text.substr(0, utf8::PrefixBytes(text, width));
    count = utf8::RuneCount(text);
  }
  out.append(text);
  if (count < width) out.append(width - count, ' ');
}

std::string Colorize(std::string_view text, std::string_view color, std::string_view level_name,
                     bool disabled) {
  if (level_name == "info") {
    color = "34m";
  } else if (level_name == "warn") {
    color = "31m";
  } else if (level_name == "error" || level_name == "panic") {
    color = "31;1m";
  }
  if (color.empty() || disabled) return std::string(text);
  std::string out;
  out.reserve(text.size() + color.size() + 6);
  out.append(kEsc).append(color).append(text).append(kReset);
  return out;
}

void TextLineWriter::AppendLine(const Event& event, std::string& line) const {
  if (options_.message_only) {
    AppendEscapedLineBreaks(line, event.message);
    if (!event.stack.empty()) {
      line.push_back('\n');
      line.append(event.stack);
    }
  } else {
    AppendStandardLine(event, line);
  }
  line.push_back('\n');
}

void TextLineWriter::AppendStandardLine(const Event& event, std::string& line) const {
  AppendTimestamp(line, event.time);

  std::string_view app = event.application.value_or("");
  if (options_.color && !options_.service_color.empty()) {
    std::string part = "[";
    AppendEscapedLineBreaks(part, app);
    part.append("]");
    line.append(" ").append(Colorize(part, options_.service_color, "", false)).append(" ");
  } else {
    line.append(" [");
    AppendEscapedLineBreaks(line, app);
    line.append("] ");
  }

  AppendLevel(line, event.level, options_.color);

  line.append(" [");
  AppendColumn(line, event.trace_id, 16, false);
  line.append("] [");
  AppendCaller(line, event.caller);
  line.append("] [");
  if (event.threadid) {
    AppendColumn(line, *event.threadid, 20, true);
  } else {
    line.append(kThreadBlanks);
  }
  line.append("] ");
  if (options_.tenant_column && event.tenant_id) {
    line.append("[");
    AppendColumn(line, *event.tenant_id, 16, true);
    line.append("] ");
  }
  if (!event.message.empty() || !event.stack.empty()) {
    AppendMessage(line, event.message, event.stack);
  }
  AppendFields(line, event);
}

Status TextLineWriter::Write(const Event& event) {
  PooledBuffer buf;
  AppendLine(event, *buf);
  // A failing output is not the caller's concern: the rotating file writer reports its
  // own problems on standard error.
  (void)out_->Write(*buf);
  return Ok();
}

std::shared_ptr<EventWriter> GetWriterWithServiceColor(
    std::string service_color, bool color, bool tenant_column,
    const std::vector<std::shared_ptr<Sink>>& outputs) {
  TextLineWriter::Options options;
  options.color = color;
  options.tenant_column = tenant_column;
  options.service_color = std::move(service_color);
  return std::make_shared<TextLineWriter>(std::move(options), JoinSinks(outputs));
}

std::shared_ptr<EventWriter> GetWriter(const config::LoggerConfig& config, bool color,
                                       bool tenant_column,
                                       const std::vector<std::shared_ptr<Sink>>& outputs) {
  return GetWriterWithServiceColor(config.ServiceNameColor(), color, tenant_column, outputs);
}

std::shared_ptr<EventWriter> GetMessageOnlyWriter(const std::vector<std::shared_ptr<Sink>>& outputs) {
  TextLineWriter::Options options;
  options.message_only = true;
  return std::make_shared<TextLineWriter>(std::move(options), JoinSinks(outputs));
}

}  // namespace ov::log
