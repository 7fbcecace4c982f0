/*
 * Splits the "tags" option at commas into the static tags.
 */
#include "pkg/args/args.h"

namespace helmix::args {

std::vector<std::string> StaticTagsOf(const Options& o) {
  std::string text = o.Str(Key::kTags);
  std::vector<std::string> out;
  if (text.empty()) {
    return out;
  }
  // Empty pieces are kept: "EU," gives {"EU", ""}.
  for (std::string_view piece : Split(text, ',')) {
    out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> GetStaticTags() { return StaticTagsOf(Global()); }

}  // namespace helmix::args
