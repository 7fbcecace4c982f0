/*
 * Runs a nats-server child process for a test and reads its monitoring port over plain HTTP. Start
 * picks two free ports and a temporary directory, then Launch builds the command line, writes the
 * optional configuration file and waits for the ready line in the child's log. Restart is Stop
 * followed by Launch, so it keeps the same ports, directory and options. Pause and Resume only
 * send SIGSTOP and SIGCONT, and the destructor stops the child before it deletes the directory.
 */
#include "tests/testing/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace helmix::testing {

// The request is HTTP/1.0 with "Connection: close", so the server ends the connection after its
// answer and the read loop below can stop at end of file without parsing any framing.
Result<std::string> HttpGet(int port, std::string_view path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return Error(std::string("socket: ") + strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string err = strerror(errno);
    close(fd);
    return Error("connect: " + err);
  }
  std::string req =
      "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return Error("write failed");
  }
  std::string resp;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) {
    resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t body = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) {
    return Error("bad HTTP response: " + resp.substr(0, 80));
  }
  // Offset 9 is the first digit after "HTTP/1.x ". For example, "HTTP/1.1 200 OK" compares "200".
  // Any other code becomes an error that carries the whole status line.
  if (resp.compare(9, 3, "200") != 0) {
    return Error("HTTP status: " + resp.substr(0, resp.find("\r\n")));
  }
  return resp.substr(body + 4);
}

Result<std::unique_ptr<NatsServer>> NatsServer::Start(Options opts) {
  std::unique_ptr<NatsServer> s(new NatsServer());
  s->opts_ = std::move(opts);
  s->port_ = FreePort();
  s->monitorPort_ = FreePort();
  // FreePort gives 0 when it finds no port, so either zero stops Start before a directory is made.
  if (s->port_ == 0 || s->monitorPort_ == 0) {
    return Error("no free port");
  }
  char tmpl[] = "/tmp/helmix-nats-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return Error("mkdtemp failed");
  }
  s->dir_ = tmpl;
  // When the launch fails, the unique_ptr is dropped here, and its destructor stops the child and
  // deletes the directory.
  if (Status st = s->Launch(); !st.ok()) {
    return st.error();
  }
  return s;
}

Status NatsServer::Launch() {
  std::vector<std::string> args = {"nats-server",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port_),
                                   "-m",
                                   std::to_string(monitorPort_)};
  // The file is rewritten on each Launch from the stored options, so a Restart uses the same
  // configuration.
  if (!opts_.config.empty()) {
    const std::string conf = dir_ + "/nats.conf";
    std::ofstream(conf) << opts_.config;
    args.push_back("-c");
    args.push_back(conf);
  }
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());

  if (Status st = proc_.Start(std::move(args)); !st.ok()) {
    return st;
  }
  // The log is copied before Stop, so the error still shows what the server printed before it was
  // stopped.
  if (!proc_.WaitForLog("Server is ready", std::chrono::seconds(30))) {
    std::string log = proc_.Log();
    Stop();
    return Error("nats-server did not start: " + log);
  }
  return OkStatus();
}

bool NatsServer::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  return proc_.WaitForLogAnyRun(text, timeout);
}

void NatsServer::Stop() { proc_.Stop(); }

Status NatsServer::Restart() {
  Stop();
  return Launch();
}

Status NatsServer::Pause() { return proc_.Signal(SIGSTOP); }

Status NatsServer::Resume() { return proc_.Signal(SIGCONT); }

std::string NatsServer::URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }

// The error_code overload keeps a failed delete from throwing out of the destructor.
NatsServer::~NatsServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace helmix::testing
