// The file operations every component shares: whole-file writes that never leave a half-written
// or truncated target behind, directory creation, the process-wide secure-creation switch that
// decides the modes of what is created, an existence test and SHA-256 digests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::file {

// Switches secure creation on (files 0640, directories 02770, modes set explicitly) or off
// (files 0644 and directories 0755, requested at creation so the creation mask applies).
void SetSecureCreatePerms(bool on);
bool GetSecureCreatePerms();

// A byte source: fills up to `len` bytes of `buf` and returns how many it wrote, 0 at the end,
// or an error.
using Source = std::function<Result<size_t>(char* buf, size_t len)>;

// Writes the whole file at `path` from `source`: the bytes go to a temporary file in the same
// directory, which is synced and renamed over the target, then the directory is synced. A
// symbolic link at `path` is replaced by the new file; its target is left untouched. On
// failure the temporary file is removed and an existing target keeps its content. A `mode` of 0
// means the current file mode of the switch; any other mode is set explicitly whatever the
// switch says (files with secrets pass 0640).
Status createFrom(const std::string& path, const Source& source, mode_t mode = 0);
// The same from bytes in memory.
Status createFrom(const std::string& path, std::string_view data, mode_t mode = 0);

// Creates `path` and its missing parents. Existing directories are left as they are; an
// existing entry that is not a directory (a regular file, a socket) fails with ENOTDIR in both
// modes of the switch.
Status CreateDir(const std::string& path);

// True when `path` exists (following symbolic links) and is not a directory.
bool Exists(const std::string& path);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string SHABuf(std::string_view data);
Result<std::string> SHAFile(const std::string& path);

// The largest configuration or state file that is read (INI file, override.json).
inline constexpr size_t kConfigFileCap = 16u << 20;

// What a read does with a symbolic link as the last element of its path: follow it (files the
// operator provides: configuration, certificates), or refuse it (the state files the process
// writes itself, which are never links: one found there was planted).
enum class FinalLink { kFollow, kRefuse };

// The whole content of the regular file at `path`, at most `cap` bytes. The file is opened
// without blocking, so a FIFO or a device never holds the caller up: anything but a regular
// file ("not a regular file") and a file longer than `cap` ("file larger than N bytes") fail
// like open and read errors, as path errors "read <path>: <cause>". With FinalLink::kRefuse a
// symbolic link at `path` fails with "open <path>: a symbolic link, not followed".
Result<std::string> ReadAll(const std::string& path, size_t cap,
                            FinalLink final_link = FinalLink::kFollow);

// An error in the form "<op> <path>: <cause>" for the errno value `err`.
Error PathError(std::string_view op, std::string_view path, int err);

// The directories of `path` from the top down, cleaned lexically, without "." and "/":
// /var/lib/a gives /var, /var/lib, /var/lib/a.
std::vector<std::string> dirSegments(std::string_view path);
// Lexical clean of a slash-separated path (repeated separators, "." and ".." elements).
std::string CleanPath(std::string_view path);

}  // namespace helmix::file
