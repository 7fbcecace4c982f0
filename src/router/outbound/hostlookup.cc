/*
 * Resolves host names and TXT records with c-ares under a caller-given deadline. Each call builds
 * its own Channel, fires all its queries at once, and polls their sockets on the calling thread in
 * Channel::Run until every callback has counted down a shared pending counter or the deadline
 * cancels the rest. The name-server list and the remembered host findings share one mutex,
 * ServersMu(). SetResolverServers replaces the list and clears the findings. HostLookups reads
 * each base URL's host with URLHostname, answers known names from memory, asks the rest in one
 * LookupHostAddrs batch and stores those results for kHostLookupMemory. It then reduces each
 * address list to one IPv4 and one IPv6 text.
 */
#include "src/router/outbound/hostlookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "pkg/helpers/textfmt.h"

namespace helmix::reqrouter {

namespace {

// Function-local statics exist from their first use, whatever order the program's static objects
// are initialised in.
std::mutex& ServersMu() {
  static std::mutex m;
  return m;
}
// Each new Channel reads this under ServersMu(). When it is empty, no server list is set, so
// c-ares keeps the servers it found at init.
std::string& serversCSV() {  // guarded by ServersMu()
  static std::string s;
  return s;
}

// What host look-ups found, per name, until it expires: answers and failures alike, so that a
// resolver that never answers costs each name one deadline per memory span, not one per
// deployment. Changing the name servers forgets everything.
struct Remembered {
  Result<std::vector<std::string>> addrs;
  std::chrono::steady_clock::time_point expires;
};
// Expired entries are dropped only at the start of HostLookups, so one may stay in the map past
// its expiry until the next such call.
std::map<std::string, Remembered, std::less<>>& remembered() {  // guarded by ServersMu()
  static std::map<std::string, Remembered, std::less<>> m;
  return m;
}

// call_once runs the library init a single time per process; concurrent first callers wait until
// it has finished.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One resolver channel used by one call on one thread.
class Channel {
 public:
  // On failure status_ keeps the c-ares code, ok() turns false and callers give error() to every
  // name. A failed server list still leaves ch_ set, so the destructor frees the channel.
  Channel() {
    InitLibrary();
    ares_options opts{};
    opts.timeout = 500;  // per try, in ms; the call's deadline bounds the whole
    // Three tries at 500 ms can outlast the 1 s host deadline; Run's cancel ends the wait at the
    // deadline, whichever comes first.
    opts.tries = 3;
    status_ = ares_init_options(&ch_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (status_ != ARES_SUCCESS) {
      return;
    }
    std::string servers;
    {
      // The list is copied under the lock and used after it, so a concurrent SetResolverServers
      // cannot change the string while c-ares parses it.
      std::lock_guard g(ServersMu());
      servers = serversCSV();
    }
    if (!servers.empty()) {
      status_ = ares_set_servers_ports_csv(ch_, servers.c_str());
    }
  }
  ~Channel() {
    if (ch_ != nullptr) {
      ares_destroy(ch_);  // calls what is still pending with ARES_EDESTRUCTION
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool ok() const { return status_ == ARES_SUCCESS; }
  // Gives the text of the status that made ok() false.
  Error error() const { return Error(ares_strerror(status_)); }
  ares_channel get() { return ch_; }

  // Drives the channel until `pending` reaches 0 or the deadline passes; then cancels the
  // rest, whose callbacks run (with ARES_ECANCELLED) before this returns.
  void Run(const int& pending, std::chrono::steady_clock::time_point deadline) {
    // pending is taken by reference. The callbacks decrement it inside ares_process_fd on this
    // same thread, so each loop sees their updates without a lock.
    while (pending > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        // Cancelling makes c-ares call every pending callback with ARES_ECANCELLED before
        // returning, so each state holds a final status when the caller reads it.
        ares_cancel(ch_);
        return;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The mask marks, per returned socket, whether to wait for reading, writing or both; sockets
      // with neither bit stay out of the poll set.
      int mask = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(mask, i)) {
          ev |= POLLIN;
        }
        if (ARES_GETSOCK_WRITABLE(mask, i)) {
          ev |= POLLOUT;
        }
        if (ev == 0) {
          continue;
        }
        fds[n].fd = socks[i];
        fds[n].events = ev;
        fds[n].revents = 0;
        n++;
      }
      // For example, 1234 ms left gives maxtv = 1 s + 234000 µs. ares_timeout returns the earlier
      // of this and c-ares' own next retry, so poll wakes in time for retries and never past the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      timeval maxtv{static_cast<time_t>(left.count() / 1000),
                    static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      timeval tv{};
      timeval* t = ares_timeout(ch_, &maxtv, &tv);
      // Microseconds round up to whole ms, so poll does not wake just before a retry is due;
      // max(ms, 1) keeps a zero wait from spinning.
      int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
      int r = poll(fds, n, std::max(ms, 1));
      // EINTR just loops again. Any other poll error cancels every query, and StatusText then
      // reports each of them as an i/o timeout.
      if (r < 0 && errno != EINTR) {
        ares_cancel(ch_);
        return;
      }
      bool any = false;
      for (nfds_t i = 0; i < n; i++) {
        if (fds[i].revents == 0) {
          continue;
        }
        any = true;
        // Errors and hang-ups are handed over as readable, so c-ares' read notices the failure and
        // moves the query on.
        ares_socket_t rd =
            (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(ch_, rd, wr);
      }
      if (!any) {
        // Reached when poll timed out or was interrupted without events.
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      }
    }
  }

 private:
  ares_channel ch_ = nullptr;
  int status_ = ARES_SUCCESS;
};

std::string StatusText(int status) {
  // Both cancellation codes arise only when Run gives up or the channel is destroyed, so they read
  // as a time-out. Every other code keeps c-ares' own text.
  if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
    return "i/o timeout";
  }
  return ares_strerror(status);
}

// Accepts IPv4 and unbracketed IPv6 text; such hosts never reach the resolver.
bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

void SetResolverServers(std::string servers) {
  std::lock_guard g(ServersMu());
  serversCSV() = std::move(servers);
  // Clearing the findings makes the next HostLookups ask the new servers instead of returning what
  // the old ones gave.
  remembered().clear();
}

std::vector<Result<std::vector<std::string>>> LookupHostAddrs(const std::vector<std::string>& hosts,
                                                              std::chrono::milliseconds deadline) {
  std::vector<Result<std::vector<std::string>>> out;
  out.reserve(hosts.size());
  std::vector<std::size_t> asked;  // the entries that are names
  // out is filled in host order: literals get their own text as the answer, and names get an empty
  // placeholder. asked maps each query back to its slot.
  for (std::size_t i = 0; i < hosts.size(); i++) {
    if (IsIPLiteral(hosts[i])) {
      out.emplace_back(std::vector<std::string>{hosts[i]});
    } else {
      out.emplace_back(std::vector<std::string>{});
      asked.push_back(i);
    }
  }
  // With only literals, no channel is made, so a channel setup error cannot affect such calls.
  if (asked.empty()) {
    return out;
  }
  // The deadline is fixed before the channel is built, so setup time counts against it.
  auto until = std::chrono::steady_clock::now() + deadline;
  Channel ch;
  if (!ch.ok()) {
    for (std::size_t i : asked) {
      out[i] = ch.error();
    }
    return out;
  }
  struct State {
    int* pending = nullptr;
    // This is only the starting value; each callback overwrites it with the status it receives.
    int status = ARES_ECANCELLED;
    std::vector<std::string> addrs;
  };
  int pending = static_cast<int>(asked.size());
  // Sized once and never resized: each query holds a raw pointer to its element until Run returns.
  std::vector<State> states(asked.size());
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // NOSORT keeps the resolver's order, which HostLookups relies on when it keeps the last address
  // of each family.
  hints.ai_flags = ARES_AI_NOSORT;
  for (std::size_t k = 0; k < asked.size(); k++) {
    states[k].pending = &pending;
    ares_getaddrinfo(
        ch.get(), hosts[asked[k]].c_str(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* res) {
          // Runs inside ares_process_fd or ares_cancel on this thread, so the state needs no lock.
          // The count drops on failure too, which lets Run finish.
          auto* s = static_cast<State*>(arg);
          --*s->pending;
          s->status = status;
          if (res == nullptr) {
            return;
          }
          for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {};
            if (n->ai_family == AF_INET) {
              inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf,
                        sizeof buf);
            } else if (n->ai_family == AF_INET6) {
              inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf,
                        sizeof buf);
            } else {
              continue;
            }
            s->addrs.emplace_back(buf);
          }
          ares_freeaddrinfo(res);
        },
        &states[k]);
  }
  ch.Run(pending, until);
  // A success that held no usable address gives an ok, empty list rather than an error.
  for (std::size_t k = 0; k < asked.size(); k++) {
    if (states[k].status == ARES_SUCCESS) {
      out[asked[k]] = std::move(states[k].addrs);
    } else {
      out[asked[k]] = Error(StatusText(states[k].status));
    }
  }
  return out;
}

Result<std::vector<std::string>> LookupHostAddrs(std::string_view host,
                                                 std::chrono::milliseconds deadline) {
  // Wraps the batch form with one host and moves out its only entry.
  return std::move(LookupHostAddrs(std::vector<std::string>{std::string(host)}, deadline)[0]);
}

std::vector<Result<std::vector<std::string>>> LookupTXT(const std::vector<std::string>& names,
                                                        std::chrono::milliseconds deadline) {
  // Unlike host look-ups, names are neither checked for literals nor remembered: each call asks
  // every name.
  std::vector<Result<std::vector<std::string>>> out;
  if (names.empty()) {
    return out;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  Channel ch;
  if (!ch.ok()) {
    // Every name gets the same setup error.
    out.assign(names.size(), ch.error());
    return out;
  }
  struct One {
    int* pending = nullptr;
    int status = ARES_ECANCELLED;
    std::vector<std::string> values;
  };
  int pending = static_cast<int>(names.size());
  std::vector<One> ones(names.size());
  for (std::size_t i = 0; i < names.size(); i++) {
    ones[i].pending = &pending;
    ares_query(
        ch.get(), names[i].c_str(), 1 /* IN */, 16 /* TXT */,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* o = static_cast<One*>(arg);
          --*o->pending;
          o->status = status;
          // A failed query keeps its c-ares status, which becomes the entry's error text.
          if (status != ARES_SUCCESS) {
            return;
          }
          ares_txt_ext* txt = nullptr;
          // A parse failure replaces the success status, so a malformed answer becomes an error
          // with no partial values.
          o->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
          if (o->status != ARES_SUCCESS) {
            return;
          }
          for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
            std::string_view chunk(reinterpret_cast<const char*>(t->txt), t->length);
            // record_start marks the first string of a record, and later strings are appended to
            // it, so "split" "-joined" becomes split-joined.
            if (t->record_start || o->values.empty()) {
              o->values.emplace_back(chunk);
            } else {
              o->values.back().append(chunk);
            }
          }
          ares_free_data(txt);
        },
        &ones[i]);
  }
  ch.Run(pending, until);
  out.reserve(names.size());
  // ones is in the order of names, so out has one entry per name in input order.
  for (auto& o : ones) {
    if (o.status == ARES_SUCCESS) {
      out.emplace_back(std::move(o.values));
    } else {
      out.emplace_back(Error(StatusText(o.status)));
    }
  }
  return out;
}

Result<std::string> URLHostname(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = url;
  std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    // A URL without "//" succeeds with an empty host rather than an error.
    return std::string();  // no authority: no host
  }
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // rfind, so an @ inside the userinfo still leaves the host as the text after the last one.
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth;
  std::string_view port;
  // Brackets hold an IPv6 literal whose colons are not a port. After ']' there must be nothing or
  // a colon, so "[::1]x" fails.
  if (auth.starts_with("[")) {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) {
      return Error("missing ']' in host");
    }
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return Errorf("invalid port %q after host", std::string(after));
      }
      port = after.substr(1);
    }
  } else if (std::size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    // For example, "dual.up.test:8090" gives the host dual.up.test and the port 8090.
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  // The port may be empty but must otherwise be digits only; ":x" fails with invalid port ":x".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("invalid port %q after host", ":" + std::string(port));
  }
  return std::string(host);
}

std::vector<Result<HostAddrs>> HostLookups(const std::vector<std::string>& base_urls) {
  std::vector<Result<std::string>> hosts;
  hosts.reserve(base_urls.size());
  for (const std::string& url : base_urls) {
    hosts.push_back(URLHostname(url));
  }
  // The names without a remembered finding, each asked once.
  std::map<std::string, Result<std::vector<std::string>>, std::less<>> found;
  std::vector<std::string> ask;
  {
    std::lock_guard g(ServersMu());
    const auto now = std::chrono::steady_clock::now();
    // Pruning comes first, so any finding still in the map was stored within kHostLookupMemory.
    std::erase_if(remembered(), [&](const auto& e) { return e.second.expires <= now; });
    for (const auto& h : hosts) {
      // Unparsable URLs and repeated hosts are skipped, so each distinct host is looked up at most
      // once per call.
      if (!h.ok() || found.count(*h) != 0) {
        continue;
      }
      if (auto it = remembered().find(*h); it != remembered().end()) {
        found.emplace(*h, it->second.addrs);
      } else {
        // The placeholder keeps later duplicates in this call from being queued again; the answer
        // replaces it below.
        found.emplace(*h, std::vector<std::string>{});
        ask.push_back(*h);
      }
    }
  }
  // The lock is not held while the look-up blocks for up to kHostLookupDeadline, so other callers
  // are not held up meanwhile.
  if (!ask.empty()) {
    auto answers = LookupHostAddrs(ask, kHostLookupDeadline);
    std::lock_guard g(ServersMu());
    const auto expires = std::chrono::steady_clock::now() + kHostLookupMemory;
    for (std::size_t i = 0; i < ask.size(); i++) {
      // answers is in ask order. The result, failure included, goes both to this call and to the
      // map, so a silent resolver is not asked for that name again until the finding expires.
      found.find(ask[i])->second = answers[i];
      remembered().insert_or_assign(ask[i], Remembered{std::move(answers[i]), expires});
    }
  }
  std::vector<Result<HostAddrs>> out;
  out.reserve(base_urls.size());
  for (std::size_t i = 0; i < base_urls.size(); i++) {
    if (!hosts[i].ok()) {
      out.emplace_back(Errorf("failed to parse baseURL(%s), %w", base_urls[i], hosts[i].error()));
      continue;
    }
    // Every parsed host was given an entry in found by the loop above.
    const Result<std::vector<std::string>>& addrs = found.find(*hosts[i])->second;
    if (!addrs.ok()) {
      out.emplace_back(
          Errorf("failed to perform host lookup for %s, %w", *hosts[i], addrs.error()));
      continue;
    }
    HostAddrs a;
    for (const std::string& text : *addrs) {
      if (text.find('.') != std::string::npos) {
        a.ipv4 = text;
      }
      if (text.find(':') != std::string::npos) {
        a.ipv6 = text;
      }
    }
    out.emplace_back(std::move(a));
  }
  return out;
}

Result<HostAddrs> HostLookup(std::string_view base_url) {
  // Wraps the batch form with one URL and moves out its only entry.
  return std::move(HostLookups({std::string(base_url)})[0]);
}

}  // namespace helmix::reqrouter
