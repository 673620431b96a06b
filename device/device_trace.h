// The recorder of an exchange with the meter: when a trace is started, the
// channel writes every report it sends and receives to it as a line of
// text, and the programs add notes. The simulated meter replays such a
// file (sim::exchanges_from_trace).
//
// Lines: "<seconds> > <frame bytes>" for a report sent, "<seconds> <
// <length byte> <payload bytes>" for a report received, "<seconds> .
// <note>" for a note; seconds from the moment the trace was started. Each
// line goes out whole with one write as it is made, so a program killed at
// any moment leaves every earlier line whole. After a failed write nothing
// more is written (a gap would mislead a replay): the failure is kept, and
// told once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "files/private_files.h"

// Starts recording into `fd`, which the recorder keeps and closes; `path`
// names it in texts. Writes the header line naming `program`.
void start_trace(files::Fd fd, const std::string& path, const std::string& program);
// Stops recording and closes the trace. The failure (if any) is forgotten.
void stop_trace();
bool tracing();
// "the trace X could not be written: No space left on device" after a
// failed write; empty while every line went out.
std::string trace_failure();
// Called once, on the thread whose write failed, with trace_failure().
void on_trace_failure(std::function<void(const std::string& text)> told);

void trace_note(const std::string& text);
// The channel's side.
void trace_sent(const std::uint8_t* frame, std::size_t n);
void trace_received(std::uint8_t lengthByte, const std::uint8_t* payload, std::size_t n);

// Opens `path` for a trace: a new file of mode 0600 in a folder other
// users cannot write to (unless sticky), never through a symbolic link and
// never over an existing file unless `force`. With it, a regular file of
// the user's is replaced by a new file (0600; the old one is never
// written), and a FIFO or a character device of the user's is written into
// as it is; another user's is never opened. Refused when it is the same
// file as `other` (the program's output file, when it has one). A FIFO
// without a reader is waited for until `stopped` says so. No descriptor
// and `error` set on failure; it mentions --force only when
// `forceOffered`.
files::Fd open_trace_file(const std::string& path, bool force, const std::string& other,
                          const std::function<bool()>& stopped, std::string& error,
                          bool forceOffered = true);
