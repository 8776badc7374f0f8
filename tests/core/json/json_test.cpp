/*
 * Tests JSON parsing, dumping and lookup by pointer or member name. Many tests loop over a table
 * of inputs and expected results and print the input on a mismatch, so the failing row can be
 * told. Several texts go through both parse and parse_ordered, because the two readers have to
 * accept and refuse the same documents. A result holds either a value or an error with a message,
 * a line and a column counted from 1, so success is asserted before a value is used.
 */
#include "core/json/json.hpp"

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/expected_matchers.hpp"

namespace {

using core::json::Json;
using core::json::OrderedJson;
using core::json::ParseOptions;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level opens an object with one member, so nested_objects(2) is {"k":{"k":1}}. The innermost
// member needs a value, and a number adds no nesting of its own.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// With arrays the refused bracket is number limit + 1 and stands in that column; with objects,
// limit levels fill columns 1 to 5 * limit and the next brace follows at once. The first text has
// no closing brackets, so the depth error must come before the end of input is reached.
TEST(JsonParse, HugeNestingIsAnErrorNotACrash) {
  constexpr std::size_t limit = core::json::kDefaultMaxDepth;
  const struct {
    std::string text;
    std::size_t refused_column;  // the first container past the limit
  } cases[] = {
      {std::string(100000, '['), limit + 1},
      {nested_arrays(100000), limit + 1},
      {nested_objects(100000), 5 * limit + 1},  // each level is the 5 bytes {"k":
  };
  for (const auto& c : cases) {
    const auto parsed = core::json::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, "recursion limit exceeded at line 1 column " + std::to_string(c.refused_column));
    EXPECT_EQ(parsed.error().line, 1u);
    EXPECT_EQ(parsed.error().column, c.refused_column);
    EXPECT_THAT(core::json::parse_ordered(c.text),
                testsupport::FailsWith(&core::json::ParseError::message, parsed.error().message));
  }
}

TEST(JsonParse, DepthLimitCountsContainersOnly) {
  const ParseOptions three{.max_depth = 3};
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit is the deepest nesting allowed, not a count of containers: {"a":[{"b":1}]} nests
  // object, array, object and passes at 3, while [] in place of the 1 opens a fourth level.
  const Case cases[] = {
      {"[[[]]]", true},
      {"[[[[]]]]", false},
      {R"({"a":[{"b":1}]})", true},
      {R"({"a":[{"b":[]}]})", false},
      {R"([[1],[2],[3],{"x":[true]}])", true},  // siblings do not add up
      {R"(["[[[[[[[[", "{{{{{{{{"])", true},    // brackets inside strings are text
      {R"(["\"[[[[", 1])", true},
      {"1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::json::parse(c.text, three).has_value(), c.ok) << c.text;
    EXPECT_EQ(core::json::parse_ordered(c.text, three).has_value(), c.ok) << c.text;
  }
  EXPECT_TRUE(core::json::parse(nested_arrays(core::json::kDefaultMaxDepth)).has_value());
  EXPECT_THAT(core::json::parse(nested_arrays(core::json::kDefaultMaxDepth + 1)),
              testsupport::FailsWith(&core::json::ParseError::message, ::testing::HasSubstr("recursion limit exceeded")));

  const auto deep = core::json::parse("{\n  \"a\": [\n    [[]]]}", three);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 3 column 6");  // the fourth '['
  EXPECT_EQ(deep.error().line, 3u);
  EXPECT_EQ(deep.error().column, 6u);
}

TEST(JsonParse, DuplicateKeysRejectedOnlyWhenAsked) {
  const std::string text = "{\"a\": 1,\n \"a\": 2}";
  const auto lenient = core::json::parse(text);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)["a"], 2);

  const ParseOptions strict{.reject_duplicate_keys = true};
  const auto refused = core::json::parse(text, strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "duplicate key at line 2 column 4");
  EXPECT_FALSE(core::json::parse_ordered(text, strict).has_value());

  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":{"a":1},"b":{"a":2}})", true},        // the same key in different objects
      {R"([{"a":1},{"a":2}])", true},
      {R"({"a":{"b":1,"b":2}})", false},             // inside a nested object
      {R"({"a":{"b":1},"c":[{}],"a":2})", false},    // outer keys survive the inner objects
      {R"({"a\u0062":1,"ab":2})", false},            // compared after unescaping
      {R"({"A":1,"a":2})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::json::parse(c.text, strict).has_value(), c.ok) << c.text;
    EXPECT_EQ(core::json::parse_ordered(c.text, strict).has_value(), c.ok) << c.text;
  }
}

// Syntax errors carry the reader's description and the same line and column the JSON library itself reports.
TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
  const std::string cases[] = {
      "",
      "[1,]",
      "{\n  \"a\": tru\n}",
      "{\"a\" 1}",
      "[1] x",
      "\"unterminated",
      "\"raw\nnewline\"",
      "[\"\xff\"]",
      "{\"a\":1,}",
      "  \n\n   @",
      "// comment\n1",
      "[01]",
  };
  const std::regex library_position(R"(at line (\d+), column (\d+))");
  for (const std::string& text : cases) {
    const auto parsed = core::json::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    const auto& error = parsed.error();

    std::smatch m;
    std::string library_message;
    // If the library did not throw here, library_message would stay empty and the regex_search
    // assertion would stop the test.
    try {
      const Json ignored = Json::parse(text);
    } catch (const Json::exception& ex) {
      library_message = ex.what();
    }
    ASSERT_TRUE(std::regex_search(library_message, m, library_position)) << library_message;
    EXPECT_EQ(std::to_string(error.line), m[1].str()) << text << " / " << library_message;
    EXPECT_EQ(std::to_string(error.column), m[2].str()) << text << " / " << library_message;

    const std::string suffix = " at line " + m[1].str() + " column " + m[2].str();
    // Keeps the unsigned subtraction below from wrapping round, and demands some description
    // before the position.
    ASSERT_GT(error.message.size(), suffix.size()) << error.message;
    EXPECT_EQ(error.message.substr(error.message.size() - suffix.size()), suffix) << error.message;
    EXPECT_EQ(error.message.find("json.exception"), std::string::npos) << error.message;
  }

  // Errors the library reports without a position of its own still get one.
  const auto overflow = core::json::parse("[1,\n 1e999]");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "number overflow at line 2 column 6");

  const auto trailing = core::json::parse("[1,]");
  EXPECT_EQ(trailing.error().message,
            "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4");
}

// The message names the fault and its place, never what was read: the text may be a token or a stored secret.
TEST(JsonParse, ErrorsNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"token":"CANARY)", "syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"token":CANARY})", "syntax error while parsing value - invalid literal"},
      {R"({"a":1,"a":"CANARY"})", "duplicate key"},
      {R"({"CANARY":1,"CANARY":2})", "duplicate key"},
      {"[\"CANARY\u0001\"]", "syntax error while parsing value - invalid string: control character"},
      {R"(["CANARY\q"])", "syntax error while parsing value - invalid string: forbidden character after backslash"},
      {"[1e99999999]", "number overflow"},
      {R"({"CANARY" 1})", "syntax error while parsing object separator - unexpected number literal; expected ':'"},
  };
  for (const Case& c : cases) {
    // error() is read without asking has_value() first, so each text in the table has to be
    // refused; duplicate keys are rejected because two rows are valid JSON otherwise. The braced
    // list holds copies of the errors, which outlive the temporary results they came from.
    for (const auto& error : {core::json::parse(c.text, {.reject_duplicate_keys = true}).error(),
                              core::json::parse_ordered(c.text, {.reject_duplicate_keys = true}).error()}) {
      EXPECT_THAT(error.message, testing::StartsWith(c.message)) << c.text;
      EXPECT_THAT(error.message, testing::Not(testing::HasSubstr("CANARY"))) << c.text;
      EXPECT_THAT(error.message, testing::Not(testing::HasSubstr("99999999"))) << c.text;
    }
  }
}

TEST(JsonParse, ValidDocumentsRoundTrip) {
  const auto parsed = core::json::parse(R"({"b":[1,-2,3.5,"x\u00e9",null,true],"a":{"z":18446744073709551615}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["b"][3], "x\xc3\xa9");
  // This is 2^64 - 1, the largest 64-bit unsigned value. As a double it would round to 2^64, so
  // the exact match shows it was kept as an integer.
  EXPECT_EQ((*parsed)["a"]["z"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(core::json::dump_sorted(*parsed),
            R"({"a":{"z":18446744073709551615},"b":[1,-2,3.5,"x)" "\xc3\xa9" R"(",null,true]})");
}

TEST(JsonDump, SortedAndDeclarationOrder) {
  // Keys are compared as bytes, not as numbers, so "10" sorts before "9" because '1' is less than
  // '9'.
  const std::string text = R"({"zeta":1,"Alpha":2,"alpha":{"b":1,"a":2},"_":3,"é":4,"10":5,"9":6})";
  const auto sorted = core::json::parse(text);
  const auto ordered = core::json::parse_ordered(text);
  ASSERT_TRUE(sorted.has_value());
  ASSERT_TRUE(ordered.has_value());
  // Byte order: digits, upper case, '_', lower case, then multi-byte UTF-8.
  EXPECT_EQ(core::json::dump_sorted(*sorted),
            R"({"10":5,"9":6,"Alpha":2,"_":3,"alpha":{"a":2,"b":1},"zeta":1,"é":4})");
  EXPECT_EQ(core::json::dump_ordered(*ordered), text);

  OrderedJson built;
  built["second"] = 1;
  built["first"] = OrderedJson::array({1, 2});
  EXPECT_EQ(core::json::dump_ordered(built, 2), "{\n  \"second\": 1,\n  \"first\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonDump, EscapesControlCharactersAndNeverThrowsOnBadUtf8) {
  Json value = {{"s", std::string("q\"b\\/\x01\x1f\t\n\xc3\xa9")}};
  EXPECT_EQ(core::json::dump_sorted(value), "{\"s\":\"q\\\"b\\\\/\\u0001\\u001f\\t\\n\xc3\xa9\"}");

  Json bad = std::string("ok\xff");
  std::string out;
  EXPECT_NO_THROW(out = core::json::dump_sorted(bad));
  EXPECT_EQ(out, "\"ok\xef\xbf\xbd\"");
  // c3 starts a two-byte sequence that breaks off here. The check is for the absence of an
  // exception, not for the text produced.
  OrderedJson bad_ordered = std::string("\xc3");
  EXPECT_NO_THROW(out = core::json::dump_ordered(bad_ordered));
}

TEST(JsonPointer, FindAndGetString) {
  const auto doc = core::json::parse(R"({
    "name": "steve",
    "n": 3,
    "list": ["zero", {"deep": "yes"}],
    "a/b": "slash",
    "m~n": "tilde",
    "": "empty key",
    "nested": {"obj": {"s": "inner"}}
  })");
  ASSERT_TRUE(doc.has_value());
  struct Case {
    std::string pointer;
    std::optional<std::string> string;
    bool found;
  };
  // In a pointer ~1 stands for '/' and ~0 for '~'; another character after '~', or none, makes it
  // find nothing. An index must be plain digits, without a leading zero and inside the list, so
  // 01, -1 and a number too big for 64 bits count as absent. "/" holds one empty token and so
  // names the member with the empty key.
  const Case cases[] = {
      {"/name", "steve", true},
      {"/n", std::nullopt, true},  // present, not a string
      {"/list/0", "zero", true},
      {"/list/1/deep", "yes", true},
      {"/list/1", std::nullopt, true},
      {"/list/2", std::nullopt, false},
      {"/list/01", std::nullopt, false},
      {"/list/-", std::nullopt, false},
      {"/list/-1", std::nullopt, false},
      {"/list/x", std::nullopt, false},
      {"/list/99999999999999999999999", std::nullopt, false},
      {"/a~1b", "slash", true},
      {"/m~0n", "tilde", true},
      {"/m~2n", std::nullopt, false},
      {"/m~", std::nullopt, false},
      {"/", "empty key", true},
      {"/nested/obj/s", "inner", true},
      {"/name/0", std::nullopt, false},  // cannot descend into a string
      {"/missing", std::nullopt, false},
      {"/nested/missing/s", std::nullopt, false},
      {"name", std::nullopt, false},  // not a pointer
  };
  for (const Case& c : cases) {
    const Json* found = core::json::find(*doc, c.pointer);
    EXPECT_EQ(found != nullptr, c.found) << c.pointer;
    EXPECT_EQ(core::json::get_string(*doc, c.pointer), c.string) << c.pointer;
  }
  // The empty pointer names the whole document. Equal addresses show that find points into doc
  // itself and not at a copy, so the result is valid just as long as doc lives.
  EXPECT_EQ(core::json::find(*doc, ""), &*doc);
  EXPECT_EQ(*core::json::find(*doc, "/n"), 3);
}

// The member readers take a name, never a pointer, and read a member of another type as absent.
TEST(JsonMembers, ByNameWithTheirTypes) {
  const Json doc = {{"text", "x"}, {"flag", false}, {"n", 3}, {"a/b", "slash"}, {"nul", nullptr}};
  struct Case {
    std::string name;
    bool found;
    std::optional<std::string> text;
    std::optional<bool> flag;
  };
  // Names are taken literally: "a/b" is found as it stands, and "/text" is absent because no
  // member is called that. flag holds false so that a present false must be told from nullopt.
  const Case cases[] = {
      {"text", true, "x", std::nullopt},   {"flag", true, std::nullopt, false},
      {"n", true, std::nullopt, std::nullopt}, {"a/b", true, "slash", std::nullopt},
      {"/text", false, std::nullopt, std::nullopt}, {"missing", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::json::member(doc, c.name) != nullptr, c.found) << c.name;
    EXPECT_EQ(core::json::text_member(doc, c.name), c.text) << c.name;
    EXPECT_EQ(core::json::bool_member(doc, c.name), c.flag) << c.name;
    EXPECT_EQ(core::json::member_is(doc, c.name, "x"), c.text == "x") << c.name;
  }
  EXPECT_EQ(core::json::member_or_null(doc, "n"), 3);
  EXPECT_EQ(core::json::member_or_null(doc, "missing"), nullptr);

  // Elements of other types are skipped without ending the walk: "b" is still collected after 1
  // and null, while the "c" inside the inner array is not.
  EXPECT_EQ(core::json::string_elements(Json::array({"a", 1, nullptr, "b", Json::array({"c"})})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(core::json::string_elements(doc).empty()) << "an object is no list";

  // A value that is not an object has no members, whatever it holds.
  for (const Json& other : {Json::array({"text"}), Json("text"), Json(nullptr)}) {
    EXPECT_EQ(core::json::member(other, "text"), nullptr) << other.dump();
    EXPECT_EQ(core::json::text_member(other, "text"), std::nullopt) << other.dump();
    EXPECT_EQ(core::json::member_or_null(other, "text"), nullptr) << other.dump();
  }
}

}  // namespace
