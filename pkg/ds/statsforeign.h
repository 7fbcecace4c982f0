// The request counters as a member of a report record: StatsForeign wraps a Stats copy for a
// ds::Foreign member (RouterStatDescr's Stats), writing the JSON form and the canonical bytes
// of the counters. Include it where the statistics report is built.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/ds/record.h"
#include "pkg/routerstats/routerstats.h"

namespace helmix::ds {

class StatsForeign final : public ForeignValue {
 public:
  explicit StatsForeign(routerstats::Stats s) : s_(std::move(s)) {}
  Status AppendJSON(std::string& out) const override {
    s_.AppendJSON(out);
    return OkStatus();
  }
  void AppendBytes(std::string& out) const override { s_.AppendCanonicalBytes(out); }
  std::unique_ptr<ForeignValue> Clone() const override {
    return std::make_unique<StatsForeign>(s_);
  }
  const routerstats::Stats& value() const { return s_; }

 private:
  routerstats::Stats s_;
};

// A Foreign member holding a copy of the counters (pass `stats.Load()`).
inline Foreign MakeForeign(routerstats::Stats s) {
  return Foreign(std::make_unique<StatsForeign>(std::move(s)));
}

}  // namespace helmix::ds
