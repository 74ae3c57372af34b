/*
 * Pins down the text forms that stored records rely on: JSON encoding and decoding, member lookup,
 * timestamps, UUIDs and joined paths. Each test calls free functions or value types directly, with
 * no store and no files, so a failure here points at the format rather than at file handling. Most
 * checks run over tables of accepted and refused input, and the exact output matters because it
 * ends up on disk or in file names.
 */
#include "store/record_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store/paths.h"
#include "store/timestamp.h"
#include "store/uuid.h"

namespace msup::store {
namespace {
namespace fs = std::filesystem;

using nlohmann::ordered_json;

TEST(RecordFormat, EncodesCompactlyWithHtmlEscapesAndOneLineFeed) {
  // Member "b" comes before "a" on purpose: the encoder must keep the order of insertion and not
  // sort the keys.
  ordered_json value = {{"b", "<a href=\"x\">&amp;</a>"}, {"a", {1, nullptr, true}}, {"e", "é"}};
  EXPECT_EQ(EncodeRecord(value),
            "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
            "\"a\":[1,null,true],\"e\":\"é\"}\n");
  EXPECT_EQ(EncodeRecord(125), "125\n");
  // The byte ff can never occur in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, so one bad
  // byte does not stop a record from being saved.
  EXPECT_EQ(EncodeRecord(std::string("bad \xff byte")), "\"bad \xef\xbf\xbd byte\"\n");
}

TEST(RecordFormat, DecodesTheFirstValueOnly) {
  struct Case {
    const char* input;
    bool ok;
    // Defaults to empty, so rows that must fail can leave it out.
    const char* dumped = "";
  };
  const Case cases[] = {
      {"{\"a\":1}\n", true, R"({"a":1})"},
      {"{\"a\":1}{\"a\":2}", true, R"({"a":1})"},
      {"[1,2] trailing text", true, "[1,2]"},
      {"  7\n", true, "7"},
      {"", false},
      {"{\"a\":", false},
      {"nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = DecodeRecord(c.input);
    // Stops at a mismatch, so the value is read only when decoding succeeded.
    ASSERT_EQ(value.has_value(), c.ok);
    if (value) {
      EXPECT_EQ(value->dump(), c.dumped);
    }
  }
}

TEST(RecordFormat, MembersMatchIgnoringCaseLastOneWins) {
  ordered_json object = ordered_json::parse(R"({"Name":"a","other":1,"NAME":"b"})");
  ASSERT_NE(FindMember(object, "name"), nullptr);
  // Both "Name" and "NAME" match; the later one wins, giving "b" and not "a".
  EXPECT_EQ(*FindMember(object, "name"), "b");
  EXPECT_EQ(FindMember(object, "missing"), nullptr);
  // A value that is not an object has no members, so the lookup gives null rather than throwing.
  EXPECT_EQ(FindMember(ordered_json::array(), "name"), nullptr);
  // An existing member keeps its stored spelling and place and changes only its value. The next
  // call finds no match and appends a new member.
  SetMember(object, "OTHER", 2);
  SetMember(object, "Added", 3);
  EXPECT_EQ(object.dump(), R"({"Name":"a","other":2,"NAME":"b","Added":3})");
}

TEST(Timestamp, TextForms) {
  // The zero value is the first instant of year 1, not 1970. Stored records use this text for a
  // time that was not set.
  EXPECT_EQ(Timestamp{}.Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp{}.IsZero());
  // Parsing has to keep the offset and the fraction so that the text comes back unchanged. The
  // 1969 entry has a fraction before the Unix epoch, where careless rounding of negative seconds
  // would show.
  const char* round_trips[] = {
      "0001-01-01T00:00:00Z",           "2026-12-14T06:11:03Z",
      "2026-12-14T06:11:03.5Z",         "2026-12-14T07:11:03.123456789+01:00",
      "1969-12-31T23:59:59.000000001Z", "2000-02-29T12:00:00-05:30",
  };
  for (const char* text : round_trips) {
    auto t = Timestamp::Parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->Format(), text);
  }
  EXPECT_TRUE(Timestamp::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Seconds are counted in UTC: 07:00 at +01:00 is the same instant as 06:00Z.
  EXPECT_EQ(Timestamp::Parse("2026-12-14T07:00:00+01:00")->seconds,
            Timestamp::Parse("2026-12-14T06:00:00Z")->seconds);
  // Both times share the same second, so the fraction has to decide the order.
  EXPECT_TRUE(*Timestamp::Parse("2026-01-01T00:00:00.1Z") <
              *Timestamp::Parse("2026-01-01T00:00:00.2Z"));
  // Covers missing parts, a space for the T, an empty fraction, one of ten digits, and values one
  // past their range: month 13, hour 24, minute 60, second 60 and offset hour 24.
  for (const char* bad :
       {"", "2026-12-14", "2026-12-14 06:11:03Z", "2026-13-01T00:00:00Z", "2026-12-14T06:11:03",
        "2026-12-14T06:11:03.Z", "2026-12-14T06:11:03.1234567891Z", "2026-12-14T24:00:00Z",
        "2026-12-14T06:60:00Z", "2026-12-14T06:11:60Z", "2026-12-14T06:11:03+24:00"}) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
  // Days are checked against the month, leap years included: none is carried into the next month.
  for (const char* date : {"2021-02-29", "2021-02-30", "2100-02-29", "1900-02-29", "2021-04-31",
                           "2021-06-31", "2021-09-31", "2021-11-31", "2021-01-32", "2021-01-00"}) {
    auto t = Timestamp::Parse(std::string(date) + "T00:00:00Z");
    EXPECT_FALSE(t) << date << " read as " << t->Format();
  }
  // The year 2000 is a leap year because it divides by 400, while 1900 and 2100 above divide by
  // 100 only and are refused.
  for (const char* date : {"2024-02-29", "2000-02-29", "2021-02-28", "2021-04-30", "2021-12-31",
                           "0001-01-31", "9999-12-31"}) {
    auto t = Timestamp::Parse(std::string(date) + "T00:00:00Z");
    ASSERT_TRUE(t) << date;
    EXPECT_EQ(t->Format(), std::string(date) + "T00:00:00Z");
  }
  Timestamp now = Timestamp::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(Timestamp::Parse(now.Format())->seconds, now.seconds);
}

TEST(Uuid, TextForm) {
  // Capital letters are accepted on input but written back in lower case, so one UUID has a single
  // text form. The first two digits, CB, become the first byte.
  auto id = ParseUuid("CB1CDDEC-b92e-4d8f-8df6-54a631423aed");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0xcb);
  EXPECT_EQ(FormatUuid(*id), "cb1cddec-b92e-4d8f-8df6-54a631423aed");
  EXPECT_EQ(FormatUuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
  // The bad forms lack the dashes, end in "g", which is no hex digit, or have a plus sign where a
  // dash belongs.
  for (const char* bad :
       {"", "cb1cddecb92e4d8f8df654a631423aed", "cb1cddec-b92e-4d8f-8df6-54a631423aeg",
        "cb1cddec+b92e-4d8f-8df6-54a631423aed"}) {
    EXPECT_FALSE(ParseUuid(bad)) << bad;
  }
}

TEST(Paths, JoinAndClean) {
  struct Case {
    // A view of an array that lives as long as the cases table below; copying a Case out of the
    // table would not extend that life.
    std::initializer_list<std::string_view> parts;
    const char* joined;
  };
  // Cleaning works on the text alone. Each ".." removes the part before it, so two of them cancel
  // "servers/SERVER_00". One with nothing left to remove stays in a relative path and vanishes at
  // the root. Empty parts are skipped: "a" with ".." leaves ".", but two empty parts give an empty
  // result.
  const Case cases[] = {
      {{"servers/SERVER_00", "store.json"}, "servers/SERVER_00/store.json"},
      {{"servers/SERVER_00", "../../shared_store.json"}, "shared_store.json"},
      {{"servers/SERVER_00", "../../shared_store.json", "accounts"}, "shared_store.json/accounts"},
      {{"/a//b/", "./c/"}, "/a/b/c"},
      {{"a", "../../b"}, "../b"},
      {{"/", "../x"}, "/x"},
      {{"", "meta/version.json"}, "meta/version.json"},
      {{"a", ".."}, "."},
      {{"", ""}, ""},
  };
  for (const Case& c : cases) {
    // In the platform's form: Windows separates with backslashes.
    EXPECT_EQ(JoinPath(c.parts), fs::path(c.joined).make_preferred().string()) << c.joined;
  }
}

}  // namespace
}  // namespace msup::store
