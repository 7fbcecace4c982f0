/*
 * Serves the /debug/pprof/ routes: an index, the masked command line, timed gperftools CPU
 * profiles, tcmalloc heap samples and pprof symbol look-ups. Profiles with no counterpart get 501
 * answers. RegisterPprof puts the routes on a mux, and StartPprof runs that mux on a one-loop
 * listener on a detached thread. The command-line masker is shared state behind MaskerMu, set by
 * SetCmdlineMasker and read on each request. The process-wide Profiling flag lets one CPU profile
 * run at a time and is cleared on each exit path of a profile.
 */
#include "pkg/cdebug/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/urlquery.h"
#include "pkg/log/log.h"

namespace helmix::cdebug {
namespace {

using httpserver::Exchange;
using httpserver::PlainError;

// Profile length when the query gives no seconds; anything above kMaxSeconds is refused.
constexpr int64_t kDefaultSeconds = 30;
constexpr int64_t kMaxSeconds = 600;

// Guards Masker, which SetCmdlineMasker may replace while Cmdline requests read it.
std::mutex& MaskerMu() {
  static std::mutex mu;
  return mu;
}
CmdlineMasker& Masker() {
  static CmdlineMasker m;
  return m;
}

// Profiles of other run times that have no counterpart here, with the reason given.
struct Missing {
  std::string_view name;
  std::string_view reason;
};
// Index 0 must stay "trace": the trace route answers with kMissing[0].reason.
constexpr Missing kMissing[] = {
    {"trace", "execution traces belong to a run time with a scheduler of its own; none here\n"},
    {"goroutine", "goroutine profiles have no counterpart in this C++ program\n"},
    {"threadcreate", "thread-creation profiles have no counterpart in this C++ program\n"},
    {"block", "blocking profiles have no counterpart in this C++ program\n"},
    {"mutex", "mutex contention profiles have no counterpart in this C++ program\n"},
    {"allocs", "allocation profiles are not kept; the heap profile holds sampled in-use memory\n"},
};

// The weak declaration is null unless a definition of HelmixHeapSample is linked in.
bool HeapAvailable() { return HelmixHeapSample != nullptr; }

bool HeapSampling() {
  const char* v = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  // A value that is not a number reads as 0 and counts as off.
  return v != nullptr && std::atoll(v) > 0;
}

std::vector<std::string> ReadCmdline() {
  std::vector<std::string> out;
  Result<std::string> all = file::ReadAll("/proc/self/cmdline", 1 << 20);
  if (!all.ok()) {
    return out;
  }
  std::string_view s = *all;
  // Arguments end in NUL; "a\0b\0" gives {"a","b"} with no empty piece for the final NUL, since
  // the loop stops once the rest is empty.
  while (!s.empty()) {
    std::size_t z = s.find('\0');
    out.emplace_back(s.substr(0, z));
    s = z == std::string_view::npos ? std::string_view() : s.substr(z + 1);
  }
  return out;
}

void Cmdline(Exchange& ex) {
  std::vector<std::string> argv = ReadCmdline();
  {
    std::lock_guard lock(MaskerMu());
    if (Masker()) {
      argv = Masker()(std::move(argv));
    } else {
      // Without a masker only the program name survives; "prog -p x" shows as "prog [hidden]
      // [hidden]".
      for (std::size_t i = 1; i < argv.size(); ++i) {
        argv[i] = "[hidden]";
      }
    }
  }
  std::string body;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // Joins with NUL bytes, the /proc layout without its trailing NUL.
    body += i == 0 ? "" : std::string_view("\0", 1);
    body += argv[i];
  }
  ex.Res().SetHeader("Content-Type", "text/plain; charset=utf-8");
  ex.Res().SetHeader("X-Content-Type-Options", "nosniff");
  ex.Res().SetBody(body);
}

// One CPU profile at a time: the profiler is process-wide.
std::atomic<bool>& Profiling() {
  static std::atomic<bool> on{false};
  return on;
}

// A private directory for the profiler's file (never a guessable name in a shared /tmp).
Result<std::string> TempProfilePath() {
  char dir[] = "/tmp/corvane-pprof-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
  if (::mkdtemp(dir) == nullptr) {
    return Errorf("cannot make a directory for the profile: %s", std::strerror(errno));
  }
  return std::string(dir) + "/cpu.prof";
}

void CPUProfile(Exchange& ex) {
  int64_t seconds = kDefaultSeconds;
  // An empty seconds value keeps the default; "30s", "0" or "601" fail the end-pointer or range
  // check and get 400.
  if (auto v = QueryFirst(TargetQuery(ex.Req().Target()), "seconds"); v && !v->empty()) {
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || n <= 0 || n > kMaxSeconds) {
      PlainError(ex.Res(), 400, "seconds must be a whole number from 1 to 600\n");
      return;
    }
    seconds = n;
  }
  bool expected = false;
  // The flag is taken before the profiler starts; a second request meanwhile gets 500 rather than
  // waiting.
  if (!Profiling().compare_exchange_strong(expected, true)) {
    PlainError(ex.Res(), 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  Result<std::string> path = TempProfilePath();
  if (!path.ok() || ProfilerStart(path->c_str()) == 0) {
    // Released on this failure path so a later request can profile.
    Profiling() = false;
    PlainError(ex.Res(), 500, "Could not enable CPU profiling\n");
    return;
  }
  // The answer waits for the profile on a thread of its own (one at most, by the flag above),
  // so the listener's thread goes on serving.
  httpserver::Responder rsp = ex.Defer();
  std::thread([&ex, rsp = std::move(rsp), p = *path, seconds]() mutable {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    // Reads at most 256 MiB, then removes the file and its directory, the part of the path before
    // the last '/'.
    Result<std::string> data = file::ReadAll(p, 256 << 20);
    ::unlink(p.c_str());
    ::rmdir(p.substr(0, p.rfind('/')).c_str());
    // Cleared before answering, so a client retrying right after the response can start the next
    // profile.
    Profiling() = false;
    if (!data.ok()) {
      PlainError(ex.Res(), 500, "Could not read the CPU profile\n");
    } else {
      ex.Res().SetHeader("Content-Type", "application/octet-stream");
      ex.Res().SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
      ex.Res().SetBody(*data);
    }
    rsp.Send();
  }).detach();
}

void Heap(Exchange& ex) {
  if (!HeapAvailable()) {
    PlainError(ex.Res(), 501, "heap profiles need the program built with tcmalloc\n");
    return;
  }
  // The variable is read at each request, so a missing or zero value answers 501.
  if (!HeapSampling()) {
    PlainError(ex.Res(), 501,
               "heap sampling is off: start the router with TCMALLOC_SAMPLE_PARAMETER=524288\n");
    return;
  }
  std::string sample;
  HelmixHeapSample(&sample);
  ex.Res().SetHeader("Content-Type", "application/octet-stream");
  ex.Res().SetHeader("Content-Disposition", "attachment; filename=\"heap\"");
  ex.Res().SetBody(sample);
}

std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) {
    return "";
  }
  int status = 0;
  // Demangling fails for C names, which then appear as dladdr gave them; free of a null pointer
  // does nothing on that path.
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// The symbol protocol of the pprof tool: GET tells that look-ups are offered, POST takes
// "0xaddr+0xaddr..." and answers one "0xaddr name" line per address it knows.
void Symbol(Exchange& ex) {
  ex.Res().SetHeader("Content-Type", "text/plain; charset=utf-8");
  std::string out = "num_symbols: 1\n";
  std::string_view body =
      ex.Req().Method() == "POST" ? ex.Req().Body() : TargetQuery(ex.Req().Target());
  while (!body.empty()) {
    std::size_t plus = body.find('+');
    std::string word(body.substr(0, plus));
    body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
    // Base 0 accepts the 0x prefix; in "0x401000+0x0" only addresses dladdr resolves produce a
    // line.
    uintptr_t addr = std::strtoull(word.c_str(), nullptr, 0);
    std::string name = SymbolName(addr);
    if (!name.empty()) {
      out += Sprintf("%#x %s\n", static_cast<uint64_t>(addr), name);
    }
  }
  ex.Res().SetBody(out);
}

void Index(Exchange& ex) {
  std::string_view path = TargetPath(ex.Req().Target());
  // Everything after the prefix; the bare prefix gives an empty name and the HTML index.
  std::string_view name = path.substr(std::string_view("/debug/pprof/").size());
  if (!name.empty()) {
    if (name == "heap") {
      Heap(ex);
      return;
    }
    for (const Missing& m : kMissing) {
      if (name == m.name) {
        PlainError(ex.Res(), 501, m.reason);
        return;
      }
    }
    PlainError(ex.Res(), 404, "Unknown profile\n");
    return;
  }
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nProfiles:<br>\n<table>\n";
  for (const std::string& p : ProfileNames()) {
    body += Sprintf("<tr><td><a href='%s?debug=1'>%s</a></td></tr>\n", p, p);
  }
  body +=
      "<tr><td><a href='profile'>profile</a></td></tr>\n</table>\n"
      "<br>\nprofile: CPU profile (gperftools), ?seconds=N (default 30)<br>\n"
      "heap: sampled in-use memory (tcmalloc, with TCMALLOC_SAMPLE_PARAMETER set)<br>\n"
      "</body></html>\n";
  ex.Res().SetHeader("Content-Type", "text/html; charset=utf-8");
  ex.Res().SetBody(body);
}

}  // namespace

void SetCmdlineMasker(CmdlineMasker m) {
  std::lock_guard lock(MaskerMu());
  Masker() = std::move(m);
}

std::vector<std::string> MaskArguments(
    std::vector<std::string> argv, const std::function<bool(std::string_view)>& is_hidden,
    const std::function<bool(std::string_view)>& is_bool,
    const std::function<std::string(std::string_view)>& mask_text) {
  // Option parsing stops at "--", which is kept as written, or at the first argument not starting
  // with '-'; after that every argument goes through mask_text.
  bool options = true;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    // A lone "-" is masked as text but does not end options, since it still starts with '-'.
    if (!options || a.size() < 2 || a[0] != '-') {
      options = options && !(a.empty() || a[0] != '-');
      argv[i] = mask_text(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
      std::string_view n = name.substr(0, eq);
      // The prefix keeps dashes, name and '='; for "--mode=x" the name is "mode=x" and eq is 4, so
      // 8 - 6 + 4 + 1 = 7 characters give "--mode=".
      std::string prefix(a.substr(0, a.size() - name.size() + eq + 1));
      argv[i] = is_hidden(n) ? prefix + "[hidden]" : prefix + mask_text(name.substr(eq + 1));
      continue;
    }
    // A non-boolean option takes the next argument as its value, hidden or masked and then
    // skipped; a boolean option, or a value-taking one at the end, stays as written.
    if (!is_bool(name) && i + 1 < argv.size()) {
      ++i;
      argv[i] = is_hidden(name) ? std::string("[hidden]") : mask_text(argv[i]);
    }
  }
  return argv;
}

std::vector<std::string> ProfileNames() {
  std::vector<std::string> names;
  // Heap is the only profile offered, and only when the sampler is linked.
  if (HeapAvailable()) {
    names.emplace_back("heap");
  }
  return names;
}

Status RegisterPprof(httpserver::Mux& mux) {
  struct R {
    const char* pattern;
    httpserver::Handler h;
  };
  std::vector<R> routes = {
      {"GET /debug/pprof/", Index},
      {"GET /debug/pprof/cmdline", Cmdline},
      {"GET /debug/pprof/profile", CPUProfile},
      {"GET /debug/pprof/symbol", Symbol},
      {"POST /debug/pprof/symbol", Symbol},
      {"GET /debug/pprof/trace",
       [](Exchange& ex) { PlainError(ex.Res(), 501, kMissing[0].reason); }},
  };
  for (const R& r : routes) {
    // Registration stops at the first pattern the mux refuses and returns its status; earlier
    // routes stay registered.
    if (Status st = mux.Handle(r.pattern, r.h); !st.ok()) {
      return st;
    }
  }
  for (const std::string& p : ProfileNames()) {
    if (Status st = mux.Handle("GET /debug/pprof/" + p, Heap); !st.ok()) {
      return st;
    }
  }
  return OkStatus();
}

void StartPprof(std::string_view address, std::string server_name) {
  if (address.empty()) {
    return;
  }
  std::string addr(address);
  std::thread([addr, server_name = std::move(server_name)] {
    log::Info("Starting pprof debug on %s", addr);
    Result<boost::asio::ip::tcp::endpoint> ep = httpserver::ResolveListenAddress(addr);
    // The warning needs a resolved address; a resolve failure only skips it.
    if (ep.ok() && !ep->address().is_loopback()) {
      log::Warning("pprof listener on %s is reachable from other hosts", addr);
    }
    auto mux = std::make_shared<httpserver::Mux>();
    if (Status st = RegisterPprof(*mux); !st.ok()) {
      log::Error("failed to start pprof listener: %v", st.error().Text());
      return;
    }
    // A fixed, small activity for the process's lifetime: one loop thread of its own.
    static httpserver::Loops loops(1);
    httpserver::Options o;
    o.address = addr;
    o.server_name = server_name;
    o.handler = [mux](Exchange& ex) { mux->Serve(ex); };
    std::promise<Error> failed;
    std::future<Error> done = failed.get_future();
    auto once = std::make_shared<std::once_flag>();
    auto shared = std::make_shared<std::promise<Error>>(std::move(failed));
    // call_once sets the promise at most once, since a second set_value on a satisfied promise
    // would throw.
    o.on_fatal = [once, shared](const Error& e) {
      std::call_once(*once, [&] { shared->set_value(e); });
    };
    Result<std::unique_ptr<httpserver::Server>> srv = httpserver::Server::Listen(o, loops);
    if (!srv.ok()) {
      log::Error("failed to start pprof listener: %v", srv.error().Text());
      return;
    }
    (*srv)->Serve();
    // The thread then blocks until the server reports a fatal error, logs it like a start failure
    // and ends.
    Error e = done.get();
    log::Error("failed to start pprof listener: %v", e.Text());
  }).detach();
}

}  // namespace helmix::cdebug
