/*
 * Exercises Reader::Parse on malformed and well-formed text, checking the exact error texts and
 * how keys, values and section names are trimmed, split and case-folded. It also checks what Load
 * reports for a missing path and for a device.
 */
#include "pkg/ini/ini.h"

#include <gtest/gtest.h>

namespace helmix::ini {
namespace {

TEST(IniTest, ParseErrors) {
  // Each case must fail, and the messages show names lower-cased: "[Router]" then "[router]"
  // collide, "[ÄB]" is reported as "[äb]", and a key before "[global]" has already made that
  // section.
  const std::pair<const char*, const char*> cases[] = {
      {"[Router]\na=1\n[router]\n", "Duplicate section names not allowed: [router]"},
      {"[my router]\n", "Invalid section name [my router]. Only alphanumerics are allowed"},
      {"[]\n", "Invalid section name []. Only alphanumerics are allowed"},
      {"[router]\nLOG = info\nlog = debug\n", "Duplicate item log in section [router]"},
      {"[Router]\nLOG = info\nlog = debug\n", "Duplicate item log in section [router]"},
      {"[router\n", "No valid key-value separator found here: [router"},
      {"  just words  \r\n", "No valid key-value separator found here: just words"},
      // A byte-order mark is refused whatever the first line is.
      {"\xEF\xBB\xBF[router]\n", "byte-order mark at the start of the file is not allowed"},
      {"\xEF\xBB\xBFlog = debug\n", "byte-order mark at the start of the file is not allowed"},
      {"\xEF\xBB\xBF", "byte-order mark at the start of the file is not allowed"},
      {"log = debug\n[global]\n", "Duplicate section names not allowed: [global]"},
      {"[ÄB]\n", "Invalid section name [äb]. Only alphanumerics are allowed"},
  };
  // A fresh Reader is used per case, since a failed Parse keeps what it parsed before the error.
  for (const auto& [content, want] : cases) {
    Reader r;
    Status st = r.Parse(content);
    ASSERT_FALSE(st.ok()) << content;
    EXPECT_EQ(st.error().Text(), want);
  }
}

TEST(IniTest, ParseAndLookUp) {
  Reader r;
  ASSERT_TRUE(r.Parse("log = debug\n"
                      "# comment\n"
                      "; comment = too\n"
                      "\n"
                      "[ eu-1.main ]\r\n"
                      "mmdb-file = /data/geo=1.mmdb\r\n"
                      "Note = value # note\n"
                      "quoted = \"a b\"\n"
                      "= empty key\n"
                      "empty =\n"
                      "[Router]\n"
                      "log = warning\n"
                      "ÄPFEL = 1\n")
                  .ok());
  struct Case {
    const char* section;
    const char* key;
    const char* name;
    const char* value;
  };
  // Values are kept as written after trimming. Only the first "=" splits the mmdb-file line, "#
  // note" and the quotes stay, "\r" is trimmed away, and an empty key is allowed.
  const Case found[] = {
      {"global", "LOG", "log", "debug"},
      {"EU-1.MAIN", "mmdb-file", "mmdb-file", "/data/geo=1.mmdb"},
      {"eu-1.main", "note", "Note", "value # note"},
      {"eu-1.main", "quoted", "quoted", "\"a b\""},
      {"eu-1.main", "", "", "empty key"},
      {"eu-1.main", "empty", "empty", ""},
      {"ROUTER", "Log", "log", "warning"},
      {"router", "äpfel", "ÄPFEL", "1"},
  };
  for (const Case& c : found) {
    auto item = r.GetItem(c.section, c.key);
    ASSERT_TRUE(item.ok()) << c.section << "/" << c.key << ": " << item.error().Text();
    EXPECT_EQ(item->Name, c.name);
    EXPECT_EQ(item->Value, c.value);
  }
  // Names keep the header's spelling, "Router" and "eu-1.main" once the spaces inside the brackets
  // are trimmed. The global section, made by its first item, is named "global".
  auto global = r.Get("Global");
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(global->Name, "global");
  auto router = r.Get("router");
  ASSERT_TRUE(router.ok());
  EXPECT_EQ(router->Name, "Router");
  EXPECT_EQ(r.Get("EU-1.main")->Name, "eu-1.main");

  // Error texts carry the lower-cased names, and a missing section is reported before a missing
  // key.
  EXPECT_EQ(r.Get("Nowhere").error().Text(), "Section nowhere not found");
  EXPECT_EQ(r.GetItem("Nowhere", "x").error().Text(), "Section nowhere not found");
  EXPECT_EQ(r.GetItem("ROUTER", "Missing").error().Text(),
            "Item missing not found in section router");
}

TEST(IniTest, Load) {
  Reader r;
  Status st = r.Load("/nonexistent/helmix.ini");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "open /nonexistent/helmix.ini: no such file or directory");
  // Devices are not read (a FIFO neither: the file package's tests hold that case).
  st = r.Load("/dev/zero");
  // /dev/zero would never end; Load refuses it as not a regular file.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "read /dev/zero: not a regular file");
}

}  // namespace
}  // namespace helmix::ini
