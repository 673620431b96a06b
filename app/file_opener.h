// Opens a finished workbook file in the desktop's application for it,
// through the desktop's opener program (xdg-open).
#pragma once

#include <string>

inline constexpr const char* DESKTOP_OPENER = "xdg-open";
// How long the opener is waited for. An opener still running then has
// started an application that keeps it waiting (it returns when the
// application is closed): that counts as opened.
inline constexpr int OPENER_WAIT_MS = 5000;

// Runs `opener path` (looked up in PATH) and waits for it to end. False when
// it cannot be started or ends with a status other than 0, or by a signal:
// the desktop has no application for the file, or it failed to start it.
// Blocks for up to `waitMs`: call it off the window thread.
bool open_file_with(const std::string& opener, const std::string& path,
                    int waitMs = OPENER_WAIT_MS);

// A finished workbook handed to the desktop: opened first as a file of ours
// (see files::open_private_file) and held while `opener` runs on its path.
// Every folder on that path is the user's or root's and written by nobody
// else, so nobody else can put another file at the name. False, without
// running the opener, when it is not such a file; `why` says why.
bool open_placed_file(const std::string& opener, const std::string& path, std::string& why,
                      int waitMs = OPENER_WAIT_MS);
