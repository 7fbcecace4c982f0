// The profiling routes under /debug/pprof/, served with gperftools: CPU profiles for a number of
// seconds and heap samples in the format the pprof tool reads, the index page, the command line
// (secrets masked) and symbol look-ups. Routes of other run times that have no counterpart here
// (execution traces, goroutine or block profiles) answer 501 with a one-line reason.
// Registered on the management listener when profiling is enabled, and served by StartPprof on
// a listener of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"
#include "pkg/httpserver/mux.h"

namespace helmix::cdebug {

// Masks secrets in a command line (hidden option values, bus passwords) before the cmdline
// route shows it. Set once at start; without one, every argument after the program name is
// shown as "[hidden]".
using CmdlineMasker = std::function<std::vector<std::string>(std::vector<std::string>)>;
void SetCmdlineMasker(CmdlineMasker m);

// Masks the values of the named options (both "-name value" and "-name=value" forms, one or
// two dashes) and runs `mask_text` over every other argument. `is_bool` tells options that take
// no separate value.
std::vector<std::string> MaskArguments(
    std::vector<std::string> argv, const std::function<bool(std::string_view)>& is_hidden,
    const std::function<bool(std::string_view)>& is_bool,
    const std::function<std::string(std::string_view)>& mask_text);

// The profiles the profiler offers under /debug/pprof/<name> now.
std::vector<std::string> ProfileNames();

// Registers the profiling routes on `mux`.
Status RegisterPprof(httpserver::Mux& mux);

// Serves the profiling routes on `address` ("host:port") on a thread of its own; nothing when
// the address is empty. A listener that cannot start logs "failed to start pprof listener: %v"
// and the process goes on. A non-loopback address is warned about. `server_name` is the
// "Server" header of its answers (none when empty).
void StartPprof(std::string_view address, std::string server_name = "");

// The heap sample source, present when the program runs on tcmalloc (helmix_cdebug_tcmalloc).
extern "C" bool HelmixHeapSample(std::string* out) __attribute__((weak));

}  // namespace helmix::cdebug
