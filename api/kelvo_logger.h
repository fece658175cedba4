// The library's logger, as libkelvo.so exports it. Standalone (no includes):
// the library declares its logger through this header too, so the host and
// the library see one declaration.
//
// Lines go to "DRUNE_KELVO_LOG.txt" in the process's current directory (the
// directory at the time a line is written out, every 500 ms, as soon as
// 2 MiB of text wait, and at unload),
// appended, never truncated or rotated. The process's exit waits for the
// last write to the file: a log file that blocks (a FIFO without a reader)
// holds up exit. At the default level the Ethernet
// laser device writes two lines per run of lost datagrams (about 2 MB a
// minute on the demo's 640x480 laser stream, 15,000 datagrams a second, at 1%
// loss; more at a higher rate), the Ethernet stereo camera a line per frame
// that lacks its first or last datagram (dropped from push delivery, or kept
// for a grab); setLogLevel(LOG_WARN) leaves out all but the dropped frames'
// lines; each trigger start and end of an Ethernet device is a LOG_WARN line
// (LOG_ERROR leaves them out). At most 4 MiB of text waits for the file: when
// lines come faster than the file takes them, a line that would pass that is
// dropped, and the next write to the file starts with one line counting the
// lines dropped. Lines the file does not take (it cannot be opened, or a
// write fails, as on a full disk) are counted too, in a line of their own
// ("Internal: Logger Lines Lost, Log File Not Written, Count N") at the
// start of the next write that succeeds: every line is in the file or
// counted there, but for the counts of a failure at unload, which no later
// write carries. A line is: the local time as
// "[Drune:YYYY-MM-DD, Time:HH:MM:SS ]", the text, the level's tag
// ("[ ERROR:" ...), the process id and " ] ".
#pragma once

#ifndef KELVO_API_EXPORT
#define KELVO_API_EXPORT __attribute__((visibility("default")))
#endif

namespace Drune {
namespace utilSystem {

// Levels; the library writes ERROR for argument and socket errors, WARN for
// internal failures ("Internal: ..."), INFO for a trace of every interface
// call ("Command: ..."). FATAL, DEBUG and VERBOSE are not used by the library.
enum LogLevel : int {
  LOG_FATAL = 1,
  LOG_ERROR = 2,
  LOG_WARN = 3,
  LOG_INFO = 4,
  LOG_DEBUG = 5,
  LOG_VERBOSE = 6,
};

// Static only; every call is thread-safe and never blocks on file output.
// Once the library's unload has begun, a call only drops its line.
class KELVO_API_EXPORT Logger {
 public:
  Logger() = delete;
  // The process-wide level: the library writes the lines whose level is at
  // most this one. Stored as given (no range check); LOG_INFO until set.
  static void setLogLevel(LogLevel level);
  static LogLevel getLogLevel();
  // Appends one line with the level's tag, whatever the current level: the
  // caller filters. text is a NUL-terminated string; null writes an empty
  // message.
  static void writeLogMessage(LogLevel level, const char* text);
};

}  // namespace utilSystem
}  // namespace Drune
