#include "pkg/ds/reports.h"

#include <memory>
#include <string>
#include <utility>

#include "pkg/ds/codec.h"
#include "pkg/ds/statsforeign.h"

namespace helmix::ds {
namespace {

// The log history as read back: its canonical bytes are its JSON text, as the debug report
// writes them.
class LogHistoryText final : public ForeignValue {
 public:
  explicit LogHistoryText(std::string text) : text_(std::move(text)) {}
  Status AppendJSON(std::string& out) const override {
    out.append(text_);
    return OkStatus();
  }
  void AppendBytes(std::string& out) const override { out.append(text_); }
  std::unique_ptr<ForeignValue> Clone() const override {
    return std::make_unique<LogHistoryText>(text_);
  }

 private:
  std::string text_;
};

Result<Foreign> ReadStats(std::string_view json) {
  routerstats::Stats s;
  if (Status st = routerstats::FromJSON(json, s); !st.ok()) {
    return st.error();
  }
  return ds::MakeForeign(s);
}

Result<Foreign> ReadLogHistory(std::string_view json) {
  return Foreign(std::make_unique<LogHistoryText>(std::string(json)));
}

}  // namespace

namespace codec {

void RegisterBuiltinForeignReaders(std::map<std::string, ForeignReader, std::less<>>& into) {
  into[std::string(kForeignStats.name)] = &ReadStats;
  into[std::string(kForeignLogHistory.name)] = &ReadLogHistory;
}

}  // namespace codec

// The debug reports' operations are in reports_debug.cc, those of traces, statistics and the
// smaller answers in reports_trace.cc: one source each keeps every one quick to compile.
HELMIX_DS_DEFINE(Heartbeat)
HELMIX_DS_DEFINE(Message)

}  // namespace helmix::ds
