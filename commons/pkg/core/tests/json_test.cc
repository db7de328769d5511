#include "commons/pkg/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace ov::json {
namespace {

using nlohmann::ordered_json;

// DEL (0x7f) and a literal U+FFFD pass through unescaped. An encoded surrogate such as ED A0 80 is
// invalid UTF-8, so it becomes three replacement escapes, one per byte.
TEST(MarshalTest, StringsEscapeAsGo) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {std::string_view("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"caf\u00e9 \u263a \U0001F600", "\"caf\u00e9 \u263a \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      {"hello\xffworld", R"("hello\ufffdworld")"},
      {"\xff\xff", R"("\ufffd\ufffd")"},
      {"\u65e5\u672c\xff\xaa\x9e", "\"\u65e5\u672c\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(Marshal(ordered_json(std::string(in))), want) << in;

  // With escape_html turned off, <a&b> stays literal. AppendMarshal writes into out instead of
  // returning a string.
  std::string out;
  AppendMarshal(
      out, ordered_json("<a&b>"),
      MarshalOptions{.escape_html = false, .indented = false, .prefix = {}, .indent = {}});
  EXPECT_EQ(out, R"("<a&b>")");
}

// Floats switch to exponent form below 1e-6 or at 1e21 and above, with no padded exponent digits
// (1e-7, 1e+21). 1e20 still prints all its digits, and -0.0 keeps its sign.
TEST(MarshalTest, Numbers) {
  const std::pair<ordered_json, std::string_view> rows[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {42, "42"},
      {true, "true"},
      {nullptr, "null"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(Marshal(v), want);
}

TEST(MarshalTest, ObjectsKeepRecordOrderAndMapsSortKeys) {
  ordered_json rec;
  rec["timestamp"] = 1709820309042;
  rec["status"] = "UP";
  rec["<k>"] = ordered_json::array({1, "a", nullptr});
  rec["empty"] = ordered_json::object();
  rec["none"] = ordered_json::array();
  EXPECT_EQ(
      Marshal(rec),
      R"({"timestamp":1709820309042,"status":"UP","\u003ck\u003e":[1,"a",null],"empty":{},"none":[]})");

  nlohmann::json map = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}, {"B", 3}};
  // nlohmann::json orders keys bytewise at every level, so "B" comes before "a".
  EXPECT_EQ(Marshal(map), R"({"B":3,"a":{"y":2,"z":1},"b":1})");

  ordered_json m = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}, {"\xc3\xa9", 0}, {"B", 3}};
  // SortKeys reorders ordered_json keys bytewise at every level, so the two-byte é, starting with
  // 0xc3, sorts after the ASCII keys.
  SortKeys(m);
  EXPECT_EQ(Marshal(m), "{\"B\":3,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":0}");

  ordered_json bin = ordered_json::binary({1, 2, 3, 4});
  EXPECT_EQ(Marshal(bin), R"("AQIDBA==")");
}

// Empty objects and arrays stay as {} and [], and a scalar gets no newlines. The prefix starts
// every line after the first, as in "{\n>  \"a\": 1\n>}".
TEST(MarshalTest, IndentAsGo) {
  ordered_json v;
  v["a"] = 1;
  v["b"] = {1, 2};
  v["c"] = ordered_json::object();
  v["d"] = ordered_json::array();
  v["e"] = {{"f", "<g>"}};
  EXPECT_EQ(MarshalIndent(v, "", "\t"),
            "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1,\n\t\t2\n\t],\n\t\"c\": {},\n\t\"d\": [],\n"
            "\t\"e\": {\n\t\t\"f\": \"\\u003cg\\u003e\"\n\t}\n}");
  EXPECT_EQ(MarshalIndent(ordered_json{{"a", 1}}, ">", "  "), "{\n>  \"a\": 1\n>}");
  EXPECT_EQ(MarshalIndent(ordered_json{{"a", 1}}, "", ""), "{\n\"a\": 1\n}");
  EXPECT_EQ(MarshalIndent(ordered_json::object(), "", "  "), "{}");
  EXPECT_EQ(MarshalIndent(ordered_json(5), "", "  "), "5");
  nlohmann::json sorted = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(MarshalIndent(sorted, "", " "), "{\n \"a\": 1,\n \"b\": 2\n}");
}

}  // namespace
}  // namespace ov::json
