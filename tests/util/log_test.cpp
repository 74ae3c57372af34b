#include "util/log.h"

#include <gtest/gtest.h>

namespace msup::log {
namespace {

struct LineCase {
  const char* name;
  Level level;
  const char* message;
  std::string value;
  const char* expected;
};

const LineCase kLineCases[] = {
    {"Plain", Level::kInfo, "Starting server 0", "1", "T INFO Starting server 0 k=1"},
    {"BlankQuoted", Level::kError, "Server: 1 crashed. Restarting...", "exit status 1",
     "T ERROR Server: 1 crashed. Restarting... k=\"exit status 1\""},
    {"EmptyQuoted", Level::kWarning, "m", "", "T WARN m k=\"\""},
    {"QuoteEscaped", Level::kFatal, "m", "say \"hi\"", "T FATAL m k=\"say \\\"hi\\\"\""},
    {"NewlineEscaped", Level::kInfo, "m", "a\nb", "T INFO m k=\"a\\nb\""},
    {"EqualsQuoted", Level::kInfo, "m", "a=b", "T INFO m k=\"a=b\""},
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, Formats) {
  const LineCase& c = GetParam();
  EXPECT_EQ(FormatLine("T", c.level, c.message, {{"k", c.value}}), c.expected);
}

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Lines, LogLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return info.param.name; });

TEST(LogLine, FieldsKeepTheirOrder) {
  EXPECT_EQ(FormatLine("T", Level::kInfo, "m", {{"b", "2"}, {"a", "1"}, {"error", "x"}}),
            "T INFO m b=2 a=1 error=x");
}

}  // namespace
}  // namespace msup::log
