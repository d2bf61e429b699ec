// The standard decoration handlers of the log sinks and small helpers around them.
#ifndef LOGGING_LOG_UTIL_H
#define LOGGING_LOG_UTIL_H

#include <cstddef>
#include <iosfwd>
#include <string>

#include "Log.h"

// "[<pid> mm/dd/yyyy hh:mm:ss <level word or number>] "
void standardPrefixHandler(BoundedOStream* out, const char* handlerString, logstream* owner);
// "+   "
void standardIndentHandler(BoundedOStream* out, const char* handlerString, logstream* owner);
// The server log prefix: "Mon dd hh:mm:ss <application> [<pid>]:[<level number>] ".
void serverPrefixHandler(BoundedOStream* out, const char* handlerString, logstream* owner);
// The application name serverPrefixHandler prints (copied; null clears it).
void setServerPrefixName(const char* applicationName);
const char* getServerPrefixName();

// Writes all of data to fd, going on after a signal or a short write; done counts what was
// written. False with errno set when a write fails (EIO for one that wrote nothing).
bool writeAll(int fd, const char* data, size_t size, size_t& done);

// open(2) for a log: flags and mode as given, but a FIFO without a reader fails at once
// (ENXIO) instead of holding the caller until one comes; the descriptor writes blocking.
int openLogFile(const char* path, int flags, unsigned mode);

// Local time as "mm/dd/yyyy hh:mm:ss" (timeStamp(1)).
const char* getDateTime();

// Replaces *dst by a heap copy (new[]) of src after deleting the old one; a null src leaves
// *dst unchanged.
void copyString(char** dst, const char* src);

// Flushes the standard streams, stdio and the given log streams (either may be null) before a
// fork or an exit, so that buffered text is written once and not again by each process.
void flushAllStreams(std::ostream* log, std::ostream* messages);

// Hands text, with a line end added, to every sink of log that accepts it, as one message:
// a file sink writes it in one write(2) however long it is (the stream itself would cut a
// message at its 4096-character area). A text longer than a sink holds is cut, and says so.
// False when a file sink that takes the line could not write it whole (full medium, file-size
// limit, file not opened).
bool writeWholeLine(logstream& log, const std::string& text);
// The same for several lines (separated by line ends) at once: a file sink gets them in one
// write, all or none, whatever their length.
bool writeWholeLines(logstream& log, const std::string& lines);

#endif
