// The router's start-up options from the command line and the environment: the input's
// NUL-separated fields up to an empty one are the arguments, the rest "NAME=value" environment
// entries. Parsed as the router parses them at start (option table, legacy environment names,
// value checks), with the host's name and interfaces fixed and nothing written or ended; an
// argument that names a configuration file is left out (the INI target reads files).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/discard_log.h"
#include "pkg/args/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool in_env = false;
  while (!in.empty()) {
    std::size_t end = in.find('\0');
    std::string_view field = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    if (!in_env && field.empty()) {
      in_env = true;
    } else if (!in_env) {
      if (field.find("config") == std::string_view::npos) {
        args.emplace_back(field);
      }
    } else if (std::size_t eq = field.find('='); eq != std::string_view::npos) {
      env[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
    }
  }
  args::ParseEnv pe;
  pe.getenv = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) {
      return std::nullopt;
    }
    return it->second;
  };
  pe.hostname = []() -> Result<std::string> { return std::string("router-1.example.net"); };
  pe.interfaces = [] {
    return std::vector<args::HostInterface>{{"eth0", "192.0.2.10", "2001:db8::10"}};
  };
  pe.out = [](std::string_view) {};
  pe.err = [](std::string_view) {};
  pe.exit = [](int) {};
  args::Options opts;
  (void)opts.ParseFlags("router", args, pe);
  return 0;
}
