// A secret asked on the controlling terminal (/dev/tty) with echo off, as
// a password is asked: never from stdin or the command line.
#pragma once

#include <string>

// Writes `prompt` to the terminal and reads one line without echo. False
// with `why` when there is no terminal to ask on.
bool ask_terminal_secret(const std::string& prompt, std::string& secret, std::string& why);
