// A write that failed for want of room: the disk full, the user's quota
// used up or the file size limit reached. Every file on that disk fails
// for the same cause, so what tells of such failures can tell them once.
#pragma once

#include <string>

namespace files {

// ENOSPC, EDQUOT, EFBIG.
bool disk_is_full(int err);
// The cause that failures for want of room on the disk holding `path` (or
// the nearest folder above it that exists) share: "full disk <device>".
// Empty when no folder above it can be looked at.
std::string full_disk_cause(const std::string& path);

} // namespace files
