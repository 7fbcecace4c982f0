// The reader of the INI configuration file: the whole file is parsed at once into sections of
// key-value items, looked up by section and key ignoring case. Any error refuses the whole file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::ini {

struct SectionItem {
  std::string Name;   // the key as written
  std::string Value;  // the value as written, without surrounding white space
};

struct Section {
  std::string Name;                            // as written in its header, or "global"
  std::map<std::string, SectionItem> Content;  // by lower-cased key
};

class Reader {
 public:
  // Reads the file whole and parses it. An unreadable file gives the system's error; only a
  // regular file of at most file::kConfigFileCap bytes is read.
  Status Load(const std::string& path);
  // Parses `content`; the first error ends parsing (what came before it stays). Content that
  // starts with a UTF-8 byte-order mark is refused.
  Status Parse(std::string_view content);

  // The section by its name ignoring case: "Section %s not found" when missing.
  Result<Section> Get(std::string_view section) const;
  // The item by section and key ignoring case: "Item %s not found in section %s" when missing.
  Result<SectionItem> GetItem(std::string_view section, std::string_view key) const;

  // Every section by lower-cased name.
  const std::map<std::string, Section>& Sections() const { return sections_; }

 private:
  std::map<std::string, Section> sections_;
};

// Unicode lower case of UTF-8 text (Latin, Greek and Cyrillic letters; other text unchanged).
std::string ToLowerUTF8(std::string_view s);

}  // namespace helmix::ini
