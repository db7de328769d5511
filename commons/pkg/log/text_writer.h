// The "ovtext" text line writer.
//
// A TextLineWriter turns one event into one text line and hands it to its sink in one
// write. In its standard configuration the line is
//
//   2024-03-05T07:08:09.123Z [ovevt] [INFO ] [<trace id, 16>] [<caller, 30>]
//   [<thread, 20>] [<tenant, 16>] - Message [name][value] ...
//
// (one line; the tenant column only when switched on): the UTC time with milliseconds,
// then in square brackets the service name, the level padded to 5, the trace id padded
// to 16 (never cut), the caller's file name and line padded or cut to 30, the thread
// padded or cut to 20 and the tenant id padded or cut to 16; a dash, a blank and the
// message with its first character upper-cased; then the remaining fields as "[name]"
// directly followed by "[value]", sorted by name with "error" first (the logger's name
// shows as its value alone). Widths count code points. With colour on (console only) the
// service name and the level are wrapped in SGR escape sequences.
//
// Log files are later split by tenant line by line, so no value may start a line of its
// own: CR and LF inside the message and the values are written as the two characters
// "\r" and "\n". Only the stack trace of a panic line is written as it is, over several
// physical lines, after the message.
//
// The message-only configuration writes the message alone and a line feed (request,
// metrics and plain logs), with the same CR/LF escaping.
//
// Thread-safety: immutable after construction; Write may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/log/config/logger_config.h"
#include "commons/pkg/log/event.h"
#include "commons/pkg/log/sink.h"

namespace ov::log {

class TextLineWriter final : public EventWriter {
 public:
  struct Options {
    // Colour the service name and the level (consoles only).
    bool color = false;
    // Write the tenant column.
    bool tenant_column = false;
    // SGR colour code of the service name, such as "36;1m"; empty for none.
    std::string service_color;
    // Write only the message and a line feed.
    bool message_only = false;
  };

  TextLineWriter(Options options, std::shared_ptr<Sink> out)
      : options_(std::move(options)), out_(std::move(out)) {}

  Status Write(const Event& event) override;
  Status Close() override { return out_->Close(); }

  // Appends the event's line, with its line feed, to `line`.
  void AppendLine(const Event& event, std::string& line) const;

 private:
  void AppendStandardLine(const Event& event, std::string& line) const;

  const Options options_;
  const std::shared_ptr<Sink> out_;
};

// The standard text writer over the outputs joined: service colour `service_color`,
// colour switch `color`, tenant column `tenant_column`.
std::shared_ptr<EventWriter> GetWriterWithServiceColor(
    std::string service_color, bool color, bool tenant_column,
    const std::vector<std::shared_ptr<Sink>>& outputs);

// The same with the service colour from the configuration's ServiceNameColor().
std::shared_ptr<EventWriter> GetWriter(const config::LoggerConfig& config, bool color,
                                       bool tenant_column,
                                       const std::vector<std::shared_ptr<Sink>>& outputs);

// The message-only writer over the outputs joined.
std::shared_ptr<EventWriter> GetMessageOnlyWriter(const std::vector<std::shared_ptr<Sink>>& outputs);

// `text` wrapped in the SGR sequence of `color` (ESC "[" color text ESC "[0m"). The level
// name chooses the colour and overrides `color`: "info" 34m, "warn" 31m, "error" and
// "panic" 31;1m; any other name leaves `color`. Unchanged when the colour is empty or
// `disabled` is set.
std::string Colorize(std::string_view text, std::string_view color, std::string_view level_name,
                     bool disabled);

// Appends `text` with CR and LF written as "\r" and "\n".
void AppendEscapedLineBreaks(std::string& out, std::string_view text);

// Appends `text` padded on the right with blanks to `width` code points and, when `cut`,
// cut to its first `width` code points (Go's "%-16s" and "%-30.30v").
void AppendPadded(std::string& out, std::string_view text, size_t width, bool cut);

}  // namespace ov::log
