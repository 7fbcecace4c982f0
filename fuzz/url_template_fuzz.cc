// URL templates of external routes: parse, then run on a URLData value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/gotmpl/gotmpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = gotmpl::Template::Parse("T", in);
  if (!t.ok()) {
    return 0;
  }
  gotmpl::Map d;
  d["BaseURL"] = "https://node.example.net";
  d["Host"] = "www.example.com";
  d["Path"] = "/a/b?c=d";
  (void)(*t)->Execute("T", gotmpl::Value(d));
  return 0;
}
