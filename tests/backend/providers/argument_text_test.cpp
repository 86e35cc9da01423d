/*
 * Checks that JSON values turn into the text Python's json.dumps gives, first against expected
 * strings in tables and then against a real interpreter. Floats are tested through py_float, one
 * raw string through py_str, and whole values through json::parse followed by argument_text. The
 * last test passes one corpus to both sides through files in a temporary directory, so it needs
 * /usr/bin/python3 on the machine.
 */
#include "backend/providers/argument_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "backend/common/json.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::providers {
namespace {

TEST(ArgumentText, FloatForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Whole values keep a trailing .0 so they still read as floats. Exponent form starts at 1e16 and
  // below 0.0001, with at least two exponent digits: 0.00001 gives 1e-05. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so the literal has already rounded to ...992 before the call.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1234.5, "1234.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.2345e-7, "1.2345e-07"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(py_float(c.value), c.text);
  }
}

TEST(ArgumentText, ValuesAndStrings) {
  struct Case {
    std::string_view json_text, want;
  };
  // Key order is kept, and 1e2 is a float (100.0) while 100 stays an integer. Non-ASCII characters
  // and DEL are escaped, the emoji as a surrogate pair, but the slash is not.
  constexpr Case kCases[] = {
      {R"({"b": 1, "a": [true, null]})", R"({"b": 1, "a": [true, null]})"},
      {R"({"n": 100, "f": 1e2, "g": -0.0})", R"({"n": 100, "f": 100.0, "g": -0.0})"},
      {R"([[], {}, [[]], false])", R"([[], {}, [[]], false])"},
      {R"("é😀\u007f/\t\"\\\b\f\n\r\u0001")", R"("\u00e9\ud83d\ude00\u007f/\t\"\\\b\f\n\r\u0001")"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(argument_text(json::parse(c.json_text).value()), c.want);
  }
  // The leading x must survive, because py_str appends to its output. The literal is split because
  // a b right after \xFF would be read as part of the hex escape.
  std::string out = "x";
  py_str(
      "a\xFF"
      "b",
      out);  // ill-formed bytes are written as U+FFFD
  EXPECT_EQ(out, R"(x"a\ufffdb")");
}

// Python's json.dumps is the reference for the whole form. Integers that do not fit 64 bits are read as
// floats on both sides, as the JSON reader here does.
constexpr std::string_view kPythonPeer = R"(import json, sys
def as_int(s):
    n = int(s)
    return n if -2**63 <= n < 2**64 else float(s)
texts = json.load(open(sys.argv[1], encoding="utf-8"))
out = [json.dumps(json.loads(t, parse_int=as_int)) for t in texts]
json.dump(out, open(sys.argv[2], "w"))
)";

TEST(ArgumentText, MatchesPythonJsonDumps) {
  // The last entry repeats a key: Python keeps the first position with the last value, {"k": 2,
  // "j": 3}, and our side must agree.
  const std::vector<std::string> corpus = {
      "1.0",
      "-0.0",
      "1e16",
      "1e-05",
      "0.1",
      "1e22",
      "5e-324",
      "1.7976931348623157e308",
      "123456789012345680.0",
      "0.000123",
      "1e-7",
      "100",
      "1e2",
      "2.5E+3",
      "-1234.5678",
      "3.141592653589793",
      "1e15",
      "9999999999999998.0",
      "0.30000000000000004",
      "-9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      R"("plain")",
      R"("é 中文 😀 🇯🇵")",
      R"("\u0000\u001f\u007f\u0080\u2028")",
      R"("\b\f\n\r\t/\"\\")",
      R"({"b": {"z": 1, "a": [1, 2.0, {"y": null}]}, "a": false})",
      "[]",
      "{}",
      R"([[[]], {"": ""}])",
      R"({"path": "notes/\u00e9.txt", "lines": [1, 2.5]})",
      R"({"q": "SELECT * FROM t WHERE x = 'a'", "limit": 10, "ratio": 0.25, "tags": ["a", "b"]})",
      R"({"k": 1, "k": 2, "j": 3})",
  };
  testing::TempDir dir;
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the interpreter starts.
  std::ofstream(dir / "peer.py") << kPythonPeer;
  std::ofstream(dir / "in.json") << json::dump(Json(corpus));
  const std::string cmd = "/usr/bin/python3 " + (dir / "peer.py").string() + " " + (dir / "in.json").string() + " " +
                          (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Json out = json::parse(testing::read_file(dir / "out.json")).value();
  // Stops the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(out.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(corpus[i]);
    EXPECT_EQ(argument_text(json::parse(corpus[i]).value()), out[i].get<std::string>());
  }
}

}  // namespace
}  // namespace quorvia::providers
