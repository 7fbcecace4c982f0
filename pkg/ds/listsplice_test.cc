// The spliced JSON of a routing configuration is byte for byte its full encoding, whatever its
// list of routing sets holds (filled, sparse, empty, null), and an element that fails fails it.
#include "pkg/ds/listsplice.h"

#include <gtest/gtest.h>

#include "pkg/ds/filler_test.h"
#include "pkg/ds/records.h"

namespace helmix::ds {
namespace {

TEST(ListSplice, SetTextsGiveTheFullEncoding) {
  RoutingConfig sparse = Filled<RoutingConfig>(Fill::kSparse);
  RoutingConfig full = Filled<RoutingConfig>(Fill::kFull);
  RoutingConfig empty = full;
  empty.RoutingSets = List<RoutingSet>::Empty();
  RoutingConfig null = full;
  null.RoutingSets.SetNull();
  for (const RoutingConfig* c : {&sparse, &full, &empty, &null}) {
    // Each set's text as the deployment keeps it: encoded on its own.
    std::vector<std::string> texts;
    for (const auto& rs : c->RoutingSets) {
      auto t = ToJSON(rs);
      ASSERT_TRUE(t.ok());
      texts.push_back(*t);
    }
    auto spliced =
        ToJSONSplicingSets(*c, [&](std::size_t i, const RoutingSet& e, std::string& out) {
          EXPECT_EQ(&e, &c->RoutingSets.at(i));
          out += texts.at(i);
          return OkStatus();
        });
    auto whole = ToJSON(*c);
    ASSERT_TRUE(spliced.ok() && whole.ok());
    EXPECT_EQ(*spliced, *whole);
  }
  ASSERT_FALSE(full.RoutingSets.empty());
  auto failed =
      ToJSONSplicingSets(full, [](std::size_t, const RoutingSet&, std::string&) -> Status {
        return Error("json: unsupported value: NaN");
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace helmix::ds
