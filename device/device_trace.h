// The recorder of an exchange with the meter: when a trace file is set,
// the channel writes every report it sends and receives to it as a line of
// text, and the programs add notes. The simulated meter replays such a
// file (sim::exchanges_from_trace).
//
// Lines: "<seconds> > <frame bytes>" for a report sent, "<seconds> <
// <length byte> <payload bytes>" for a report received, "<seconds> .
// <note>" for a note; seconds from the moment the trace was set.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Starts (or, with nullptr, stops) recording into `file`, which the caller
// keeps open; writes the header line naming `program`.
void set_trace_file(std::FILE* file, const std::string& program);
std::FILE* trace_file();
void trace_note(const std::string& text);
// The channel's side.
void trace_sent(const std::uint8_t* frame, std::size_t n);
void trace_received(std::uint8_t lengthByte, const std::uint8_t* payload, std::size_t n);

// Opens `path` for a trace: a new file of mode 0600, never through a
// symbolic link and never over an existing file unless `force` (then only a
// regular file, which keeps its owner and becomes 0600), or a FIFO or
// character device as it is. Refused when it is the same file as `other`
// (the program's output file, when it has one). A FIFO without a reader is
// waited for until `stopped` says so. nullptr and `error` set on failure.
std::FILE* open_trace_file(const std::string& path, bool force, const std::string& other,
                           const std::function<bool()>& stopped, std::string& error);
