/*
 * Tests filter expressions end to end: small builders assemble Expression trees, and table-driven
 * loops run each case through NewExpression, Validate, the two text forms, ValidateKernelFilter,
 * Evaluate and EvaluateWalk, printing the case name on failure. The LIKE cases also turn the
 * kernel form back into a glob and run it with fnmatch, so the kernel and the evaluator match the
 * same texts. Every Evaluate case also runs through EvaluateWalk against the same expected text.
 * Smaller tests pin Scalar text and truth, Quote's escapes, NewValue's kinds and the field maps.
 */
#include "pkg/expression/expression.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cmath>
#include <limits>

#include "pkg/expression/internal.h"

namespace qrvtrace::expression {
namespace {

using Node = api::Expression;

Node Id(const std::string& name) {
  Node n;
  n.set_type(Node::IDENTIFIER);
  n.set_identifier(name);
  return n;
}
// Copies the VALUE node that Value builds; an int literal such as Lit(1) becomes SINT32 and a C
// string becomes STRING, which the expected type names below depend on.
Node Lit(const HostValue& v) { return *Value(v); }
Node Ts(int64_t seconds, int32_t nanos) { return Lit(HostValue::Timestamp(seconds, nanos)); }
// The operands are copied into the new node, so one subtree such as eq_pid can sit on both sides.
Node Bin(Node::ExpressionType t, const Node& l, const Node& r) {
  Node n;
  n.set_type(t);
  *n.mutable_binary_op()->mutable_lhs() = l;
  *n.mutable_binary_op()->mutable_rhs() = r;
  return n;
}
Node Un(Node::ExpressionType t, const Node& e) {
  Node n;
  n.set_type(t);
  *n.mutable_unary_op() = e;
  return n;
}
// Text format allows kind numbers with no enum name, such as "type: 29", and nodes with members
// left out, which the builders cannot make.
Node Text(const std::string& text) {
  Node n;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &n)) << text;
  return n;
}

// A filter and an error must never come together, and one of them must always come; an empty text
// means the tree was taken.
std::string NewError(const Node* n) {
  ExpressionResult r = NewExpression(n);
  EXPECT_EQ(r.filter == nullptr, static_cast<bool>(r.err));
  return r.err ? r.err.Text() : "";
}

// Gives null when NewExpression refuses, so each caller asserts on the result before using it.
std::unique_ptr<Expression> Make(const Node& n) {
  ExpressionResult r = NewExpression(&n);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.filter);
}

TEST(NewExpression, Structure) {
  const Node eq_pid = Bin(Node::EQ, Id("pid"), Lit(uint32_t{1}));
  Node and_no_rhs = Bin(Node::LOGICAL_AND, eq_pid, eq_pid);
  // Clearing one operand keeps binary_op present, which gives "missing rhs" or "missing lhs"
  // rather than the message for an absent binary_op.
  and_no_rhs.mutable_binary_op()->clear_rhs();
  Node and_no_lhs = Bin(Node::LOGICAL_AND, eq_pid, eq_pid);
  and_no_lhs.mutable_binary_op()->clear_lhs();
  const struct {
    const char* name;
    Node tree;
    std::string want;
  } cases[] = {
      {"kind 0", Node(), "Unrecognized expression type 0"},
      {"kind 29", Text("type: 29"), "Unrecognized expression type 29"},
      {"empty identifier", Text("type: IDENTIFIER identifier: \"\""), "Identifier missing for IDENTIFIER node"},
      {"identifier holding a value", Text("type: IDENTIFIER value { type: UINT8 unsigned_value: 1 }"),
       "Identifier missing for IDENTIFIER node"},
      {"value missing", Text("type: VALUE"), "Value missing for VALUE node"},
      {"value without member", Text("type: VALUE value { type: STRING }"), "STRING value has no StringValue set"},
      {"signed in unsigned", Text("type: VALUE value { type: SINT8 unsigned_value: 1 }"),
       "SINT{8,16,32,64} value has no SignedValue set"},
      {"unsigned without member", Text("type: VALUE value { type: UINT64 }"),
       "UINT{8,16,32,64} value has no UnsignedValue set"},
      {"bool without member", Text("type: VALUE value { type: BOOL }"), "BOOL value has no BoolValue set"},
      {"double without member", Text("type: VALUE value { type: DOUBLE }"), "DOUBLE value has no DoubleValue set"},
      {"timestamp without member", Text("type: VALUE value { type: TIMESTAMP }"),
       "TIMESTAMP value has no TimestampValue set"},
      {"value type 13", Text("type: VALUE value { type: 13 signed_value: 1 }"), "Unrecognized value type 13"},
      {"value type 0", Text("type: VALUE value { }"), "Unrecognized value type 0"},
      {"logical under comparison", Bin(Node::LT, Bin(Node::LOGICAL_AND, eq_pid, eq_pid), Lit(uint32_t{1})),
       "Unexpected logical node"},
      {"logical under null test", Un(Node::IS_NULL, Bin(Node::LOGICAL_OR, eq_pid, eq_pid)), "Unexpected logical node"},
      {"logical under bit test", Bin(Node::BITWISE_AND, Id("a"), Bin(Node::LOGICAL_OR, eq_pid, eq_pid)),
       "Unexpected logical node"},
      {"OR under AND", Bin(Node::LOGICAL_AND, eq_pid, Bin(Node::LOGICAL_OR, eq_pid, eq_pid)), ""},
      {"comparison under comparison", Bin(Node::EQ, eq_pid, Lit(true)), ""},
      {"AND without operands", Text("type: LOGICAL_AND"), "BinaryOp missing for logical AND/OR node"},
      {"AND without rhs", and_no_rhs, "BinaryOp missing rhs"},
      {"AND without lhs", and_no_lhs, "BinaryOp missing lhs"},
      {"comparison without operands", Text("type: LIKE"), "BinaryOp missing for comparison node"},
      {"null test without operand", Text("type: IS_NOT_NULL"), "UnaryOp missing for unary compare"},
      {"bit test without operands", Text("type: BITWISE_AND"), "BinaryOp missing for bitwise node"},
      {"left failure first", Bin(Node::EQ, Text("type: 5"), Text("type: 6")), "Unrecognized expression type 5"},
      {"bare identifier", Id("pid"), ""},
  };
  // The cases show that a logical node is refused under a comparison, null test or bit test but
  // taken under AND or OR, and that a comparison may nest under another comparison. The left
  // operand is checked first, so its fault is the one reported.
  for (const auto& c : cases) EXPECT_EQ(NewError(&c.tree), c.want) << c.name;
  // A null root gives the same error as a node of kind 0.
  EXPECT_EQ(NewError(nullptr), "Unrecognized expression type 0");
}

// As the case comments show, the first byte is judged as a code of its own for the begin rule,
// while the whole text is decoded for the contain rule; bytes that are not valid UTF-8 fail the
// contain rule.
TEST(NewExpression, Identifiers) {
  const char* const kBegin = "Identifiers must begin with letters or an underscore";
  const char* const kContain = "Identifiers must contain only letters, digits, or underscores";
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"pid", ""},
      {"_pid", ""},
      {"_", ""},
      {"p1d_2", ""},
      {"\xc3\xa9t\xc3\xa9", ""},           // é first: C3 read as a code is the letter Ã
      {"x\xd9\xa3", ""},                   // Arabic-Indic digit three
      {"\xce\xbb", ""},                    // λ: CE is the letter Î
      {"1pid", kBegin},
      {"-pid", kBegin},
      {"\xe2\x82\xac", kContain},          // €: E2 is the letter â, but € is a symbol
      {"p-id", kContain},
      {"p id", kContain},
      {"pid\xff", kContain},               // not valid UTF-8
      {"\xc3", kContain},                  // a lead byte alone
      {"\xd7\x90", kBegin},                // א: D7 is ×, not a letter
  };
  for (const auto& c : cases) {
    const Node n = Id(c.name);
    // Quote keeps invalid bytes readable in the failure message.
    EXPECT_EQ(NewError(&n), c.want) << internal::Quote(c.name);
  }
}

// Only operands are checked against declared types: a bare identifier or literal passes at the
// root. AND and OR need BOOL operands, so a bare bit test under AND, which keeps its integer type,
// is refused, while a comparison of a bit test with zero passes.
TEST(Expression, Validate) {
  const FieldTypeMap types = {{"pid", api::UINT32}, {"comm", api::STRING}, {"flags", api::UINT64},
                              {"ts", api::TIMESTAMP}, {"ratio", api::DOUBLE}, {"ok", api::BOOL}};
  const Node pid_lt = Bin(Node::LT, Id("pid"), Lit(uint32_t{5}));
  const struct {
    const char* name;
    Node tree;
    std::string want;
  } cases[] = {
      {"bare identifier", Id("pid"), ""},
      {"bare literal", Lit(int64_t{3}), ""},
      {"undefined", Bin(Node::EQ, Id("nope"), Lit(1)), "Undefined identifier \"nope\""},
      {"LT mismatch", Bin(Node::LT, Id("pid"), Lit(int64_t{1})), "Type mismatch (UINT32 vs. SINT64)"},
      {"LIKE mismatch", Bin(Node::LIKE, Id("comm"), Lit(int64_t{1})), "Type mismatch (STRING vs. SINT64)"},
      {"LIKE on number", Bin(Node::LIKE, Id("pid"), Lit("x")), "Type for LIKE must be STRING; got UINT32"},
      {"LT on text", Bin(Node::LT, Id("comm"), Lit("x")), "Type for < must be numeric; got STRING"},
      {"GE on bool", Bin(Node::GE, Id("ok"), Lit(true)), "Type for >= must be numeric; got BOOL"},
      {"LE on double", Bin(Node::LE, Id("ratio"), Lit(1.5)), ""},
      {"GT on timestamp", Bin(Node::GT, Id("ts"), Ts(1, 0)), ""},
      {"EQ mismatch", Bin(Node::EQ, Id("comm"), Lit(true)), "Type mismatch (STRING vs. BOOL)"},
      {"AND of a bit test", Bin(Node::LOGICAL_AND, Bin(Node::BITWISE_AND, Id("flags"), Lit(uint64_t{4})), pid_lt),
       "Lhs of AND/OR must be type BOOL; got UINT64"},
      {"OR with identifier right", Bin(Node::LOGICAL_OR, pid_lt, Id("comm")), "Rhs of AND/OR must be type BOOL; got STRING"},
      {"AND of comparisons", Bin(Node::LOGICAL_AND, pid_lt, Un(Node::IS_NULL, Id("comm"))), ""},
      {"null test of undefined", Un(Node::IS_NOT_NULL, Id("nope")), "Undefined identifier \"nope\""},
      {"bit test on double", Bin(Node::BITWISE_AND, Id("ratio"), Lit(1.0)), "Type for & must be an integer; got DOUBLE"},
      {"bit test mismatch", Bin(Node::BITWISE_AND, Id("flags"), Lit(uint32_t{1})), "Type mismatch (UINT64 vs. UINT32)"},
      {"EQ of bit test", Bin(Node::NE, Bin(Node::BITWISE_AND, Id("flags"), Lit(uint64_t{4})), Lit(uint64_t{0})), ""},
      {"left first", Bin(Node::EQ, Id("a"), Id("b")), "Undefined identifier \"a\""},
  };
  for (const auto& c : cases) {
    auto f = Make(c.tree);
    ASSERT_NE(f, nullptr) << c.name;
    const runtime::Error err = f->Validate(types);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
  // A declared type without a name prints as an empty text.
  const Node odd = Bin(Node::EQ, Id("odd"), Lit(1));
  auto f = Make(odd);
  // Type number 40 has no name, so TypeName gives an empty text on the declared side of the
  // message.
  EXPECT_EQ(f->Validate({{"odd", 40}}).Text(), "Type mismatch ( vs. SINT32)");
}

// Each case holds the readable form, the kernel form and the text of the kernel check, empty when
// the tree passes.
TEST(Expression, TextForms) {
  const Node pid1 = Bin(Node::EQ, Id("pid"), Lit(uint32_t{1}));
  const Node pid2 = Bin(Node::EQ, Id("pid"), Lit(uint32_t{2}));
  const Node pid3 = Bin(Node::EQ, Id("pid"), Lit(uint32_t{3}));
  const Node flags4 = Bin(Node::BITWISE_AND, Id("flags"), Lit(uint64_t{4}));
  const char* const kNotInt = "Comparison rhs must be an integer value";
  const char* const kUnsafe = "String value cannot be used in a kernel filter";
  const struct {
    const char* name;
    Node tree;
    std::string human, kernel, check;
  } cases[] = {
      {"grouping right", Bin(Node::LOGICAL_AND, pid1, Bin(Node::LOGICAL_OR, pid2, pid3)),
       "pid = 1 AND (pid = 2 OR pid = 3)", "pid == 1 && (pid == 2 || pid == 3)", ""},
      {"grouping left",
       Bin(Node::LOGICAL_AND, Bin(Node::LOGICAL_OR, Bin(Node::EQ, Id("a"), Lit(1)), Bin(Node::EQ, Id("b"), Lit(2))),
           Bin(Node::EQ, Id("c"), Lit(3))),
       "(a = 1 OR b = 2) AND c = 3", "(a == 1 || b == 2) && c == 3", ""},
      {"bit test not zero", Bin(Node::NE, flags4, Lit(uint64_t{0})), "flags & 4 != 0", "flags & 4", ""},
      {"bit test signed zero", Bin(Node::NE, flags4, Lit(int8_t{0})), "flags & 4 != 0", "flags & 4", ""},
      {"bit test not one", Bin(Node::NE, flags4, Lit(uint64_t{1})), "flags & 4 != 1", "flags & 4",
       "Rhs of comparison with bitwise-and must be 0"},
      {"bit test equal zero", Bin(Node::EQ, flags4, Lit(uint64_t{0})), "flags & 4 = 0", "flags & 4 == 0",
       "Comparison lhs must be an identifier"},
      {"bare bit test", flags4, "flags & 4", "flags & 4", ""},
      {"bit test chain", Bin(Node::BITWISE_AND, Id("a"), Bin(Node::BITWISE_AND, Id("b"), Lit(1))), "a & (b & 1)",
       "a & b & 1", "BITWISE-AND rhs must be an integer value"},
      {"bit test literal first", Bin(Node::BITWISE_AND, Lit(4), Id("flags")), "4 & flags", "4 & flags",
       "BITWISE-AND lhs must be an identifier"},
      {"bit test under NE literal first", Bin(Node::NE, Bin(Node::BITWISE_AND, Lit(4), Id("f")), Lit(0)), "4 & f != 0",
       "4 & f", "BITWISE-AND lhs must be an identifier"},
      {"LIKE", Bin(Node::LIKE, Id("filename"), Lit("*.so")), "filename LIKE \"*.so\"", "filename ~ \"*.so\"", ""},
      {"LIKE wildcards inside", Bin(Node::LIKE, Id("f"), Lit("*/p?a[i]n")), "f LIKE \"*/p?a[i]n\"",
       "f ~ \"*/p\\?a\\[i]n\"", ""},
      {"LIKE star inside", Bin(Node::LIKE, Id("f"), Lit("/usr/*/bash*")), "f LIKE \"/usr/*/bash*\"",
       "f ~ \"/usr/\\*/bash*\"", ""},
      {"LIKE three stars", Bin(Node::LIKE, Id("f"), Lit("***")), "f LIKE \"***\"", "f ~ \"*\\**\"", ""},
      {"LIKE two stars", Bin(Node::LIKE, Id("f"), Lit("**")), "f LIKE \"**\"", "f ~ \"**\"", ""},
      {"LIKE leading !", Bin(Node::LIKE, Id("f"), Lit("!x*")), "f LIKE \"!x*\"", "f ~ \"\\!x*\"", ""},
      {"LIKE leading digit", Bin(Node::LIKE, Id("f"), Lit("1*")), "f LIKE \"1*\"", "f ~ \"\\1*\"", ""},
      {"LIKE inner ! and digit", Bin(Node::LIKE, Id("f"), Lit("*!1")), "f LIKE \"*!1\"", "f ~ \"*!1\"", ""},
      {"LIKE number", Bin(Node::LIKE, Id("comm"), Lit(uint8_t{1})), "comm LIKE 1", "comm ~ 1",
       "Comparison rhs must be a string value"},
      {"quote", Bin(Node::EQ, Id("f"), Lit("a\"b")), "f = \"a\\\"b\"", "f == \"a\\\"b\"", kUnsafe},
      {"line feed", Bin(Node::EQ, Id("f"), Lit("a\nb")), "f = \"a\\nb\"", "f == \"a\\nb\"", kUnsafe},
      {"backslash", Bin(Node::EQ, Id("f"), Lit("a\\b")), "f = \"a\\\\b\"", "f == \"a\\\\b\"", kUnsafe},
      {"delete", Bin(Node::LIKE, Id("f"), Lit("a\x7f")), "f LIKE \"a\\u007f\"", "f ~ \"a\\u007f\"", kUnsafe},
      {"not UTF-8", Bin(Node::EQ, Id("f"), Lit("a\xff")), "f = \"a\\xff\"", "f == \"a\\xff\"", kUnsafe},
      {"not printable", Bin(Node::EQ, Id("f"), Lit("a\xc2\xa0")), "f = \"a\\u00a0\"", "f == \"a\\u00a0\"",
       kUnsafe},
      {"non-ASCII", Bin(Node::EQ, Id("f"), Lit("caf\xc3\xa9")), "f = \"caf\xc3\xa9\"", "f == \"caf\xc3\xa9\"", ""},
      {"timestamp", Bin(Node::EQ, Id("t"), Ts(1, 5)), "t = TIMESTAMP(1000000005)", "t == TIMESTAMP(1000000005)",
       "Value must be string or integer"},
      {"double", Bin(Node::GT, Id("r"), Lit(1.5)), "r > 1.500000", "r > 1.500000", kNotInt},
      {"bool", Bin(Node::NE, Id("b"), Lit(true)), "b != TRUE", "b != TRUE", "Value must be string or integer"},
      {"negative", Bin(Node::GE, Id("n"), Lit(int32_t{-7})), "n >= -7", "n >= -7", ""},
      {"LT text", Bin(Node::LT, Id("pid"), Lit("x")), "pid < \"x\"", "pid < \"x\"", kNotInt},
      {"EQ double", Bin(Node::EQ, Id("pid"), Lit(2.0)), "pid = 2.000000", "pid == 2.000000",
       "Value must be string or integer"},
      {"EQ literal first", Bin(Node::EQ, Lit(1), Id("pid")), "1 = pid", "1 == pid", "Comparison lhs must be an identifier"},
      {"EQ two fields", Bin(Node::EQ, Id("a"), Id("b")), "a = b", "a == b", "Comparison rhs must be a value"},
      {"null test", Un(Node::IS_NULL, Id("x")), "x IS NULL", "", "Invalid expression type 27"},
      {"not-null test", Un(Node::IS_NOT_NULL, Id("x")), "x IS NOT NULL", "", "Invalid expression type 28"},
      {"null test in OR", Bin(Node::LOGICAL_OR, pid1, Un(Node::IS_NOT_NULL, Id("x"))), "pid = 1 OR x IS NOT NULL",
       "pid == 1 || ", "Invalid expression type 28"},
      {"bare identifier", Id("pid"), "pid", "pid", ""},
      {"bare string", Lit("x"), "\"x\"", "\"x\"", ""},
      {"bare unsigned", Lit(uint64_t{18446744073709551615ull}), "18446744073709551615", "18446744073709551615", ""},
      {"bare bool", Lit(false), "FALSE", "FALSE", "Value must be string or integer"},
  };
  for (const auto& c : cases) {
    auto f = Make(c.tree);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->String(), c.human) << c.name;
    EXPECT_EQ(f->KernelFilterString(), c.kernel) << c.name;
    const runtime::Error err = f->ValidateKernelFilter();
    EXPECT_EQ(err ? err.Text() : "", c.check) << c.name;
  }
}

// How the kernel reads the pattern of a "~" filter: a leading "!" negates, a leading digit
// asks for the whole text, anything else is a shell glob with backslash escapes.
bool KernelGlobMatch(const std::string& pattern, const std::string& text) {
  if (pattern.starts_with('!')) return !KernelGlobMatch(pattern.substr(1), text);
  if (!pattern.empty() && pattern[0] >= '0' && pattern[0] <= '9') return pattern == text;
  // fnmatch with no flags lets "*" cross "/" and reads a backslash as an escape, as the escaped
  // kernel pattern needs.
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

TEST(Expression, LikeMeansTheSameInTheKernel) {
  const char* const patterns[] = {"*/p?a[i]n", "/usr/*/bash", "*", "**", "***", "*?*", "a*b", "*a*b*", "!x*",
                                  "1*", "[ab]*", "?", "", "plain", "*plain", "pla*", "*[*]*"};
  const char* const texts[] = {"/usr/bin/plain", "/usr/bin/p?a[i]n", "/usr/*/bash", "/usr/x/bash", "*", "**",
                               "ab", "a*b", "xa*bx", "!x", "!xy", "y", "1", "12", "1*", "a", "[ab]x", "?", "",
                               "plain", "*]", "[*]"};
  const FieldTypeMap types = {{"f", api::STRING}};
  for (const char* p : patterns) {
    const Node tree = Bin(Node::LIKE, Id("f"), Lit(std::string(p)));
    auto f = Make(tree);
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->ValidateKernelFilter()) << p;
    const std::string kernel = f->KernelFilterString();
    ASSERT_TRUE(kernel.starts_with("f ~ \"") && kernel.ends_with("\"")) << kernel;
    // Drops the five characters `f ~ "` and the closing quote; none of these patterns holds a
    // quote or backslash, so what is left is the glob itself.
    const std::string glob = kernel.substr(5, kernel.size() - 6);
    for (const char* t : texts) {
      const EvalResult r = f->Evaluate(types, {{"f", std::string(t)}});
      ASSERT_FALSE(r.err) << r.err.Text();
      // Evaluate's truth of the LIKE result must equal the kernel's match for every pattern and
      // text pair.
      EXPECT_EQ(KernelGlobMatch(glob, t), r.value.Truth()) << "pattern " << p << " as " << glob << ", text " << t;
    }
  }
}

TEST(Scalar, Text) {
  const auto text = [](const Node& n) { return internal::Literal(n.value()).Text(); };
  // Doubles print with six decimals, and NaN and the infinities print as words.
  EXPECT_EQ(text(Lit(-0.25)), "-0.250000");
  EXPECT_EQ(text(Lit(std::nan(""))), "NaN");
  EXPECT_EQ(text(Lit(std::numeric_limits<double>::infinity())), "+Inf");
  EXPECT_EQ(text(Lit(-std::numeric_limits<double>::infinity())), "-Inf");
  EXPECT_EQ(text(Lit(1e20)), "100000000000000000000.000000");
  EXPECT_EQ(text(Ts(-1, 0)), "TIMESTAMP(-1000000000)");
  // 9223372037 × 1,000,000,000 = 9223372037000000000, which is 2^64 too large for int64 and prints
  // as 9223372037000000000 − 18446744073709551616.
  EXPECT_EQ(text(Ts(9223372037, 0)), "TIMESTAMP(-9223372036709551616)");  // wraps as 64-bit arithmetic does
  EXPECT_EQ(text(Lit(int64_t{std::numeric_limits<int64_t>::min()})), "-9223372036854775808");
}

TEST(Quote, Escapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc xyz", "\"abc xyz\""},
      {"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\x00\\x01\\x1f\""},
      {"\x7f", "\"\\u007f\""},
      {"\xc2\x80", "\"\\u0080\""},               // a C1 control
      {"\xc2\xa0", "\"\\u00a0\""},               // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},           // line separator
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},   // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol, printed as it is
      {"\xff", "\"\\xff\""},
      {"a\xe2\x82", "\"a\\xe2\\x82\""},          // a cut sequence: one escape per byte
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},   // an encoded surrogate is not valid UTF-8
      {"\"\\", "\"\\\"\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::Quote(c.in), c.want) << c.want;
}

// float32, bytes and no value have no Value message; their VALUE node is still built, but without
// a value, so NewExpression refuses it.
TEST(NewValue, Kinds) {
  const struct {
    HostValue in;
    std::string want;  // compact text form, empty for none
  } cases[] = {
      {HostValue("x"), "type: STRING string_value: \"x\""},
      {HostValue(int8_t{-1}), "type: SINT8 signed_value: -1"},
      {HostValue(int16_t{-2}), "type: SINT16 signed_value: -2"},
      {HostValue(int32_t{0}), "type: SINT32 signed_value: 0"},
      {HostValue(int64_t{-4}), "type: SINT64 signed_value: -4"},
      {HostValue(uint8_t{255}), "type: UINT8 unsigned_value: 255"},
      {HostValue(uint16_t{65535}), "type: UINT16 unsigned_value: 65535"},
      {HostValue(uint32_t{7}), "type: UINT32 unsigned_value: 7"},
      {HostValue(uint64_t{18446744073709551615ull}), "type: UINT64 unsigned_value: 18446744073709551615"},
      {HostValue(true), "type: BOOL bool_value: true"},
      {HostValue(1.5), "type: DOUBLE double_value: 1.5"},
      {HostValue::Timestamp(3, 4), "type: TIMESTAMP timestamp_value { seconds: 3 nanos: 4 }"},
      {HostValue(1.5f), ""},
      {HostValue(std::vector<uint8_t>{1, 2}), ""},
      {HostValue(), ""},
  };
  for (const auto& c : cases) {
    auto v = NewValue(c.in);
    EXPECT_EQ(v ? v->ShortDebugString() : "", c.want) << c.in.kind_name();
    auto node = Value(c.in);
    EXPECT_EQ(node->type(), Node::VALUE);
    EXPECT_EQ(node->has_value(), v != nullptr);
    if (!v) {
      EXPECT_EQ(NewError(node.get()), "Value missing for VALUE node");
    }
  }
}

// Types and values are kept apart, so a case can declare a field with no value (null) or give a
// value of another kind.
struct EvalCase {
  const char* name;
  Node tree;
  FieldTypeMap types;
  FieldValueMap values;
  std::string want;  // "<TYPE> <text>", "VALUETYPE_UNSPECIFIED" for null, or "error: <text>"
};

// One text form for a value, a null or an error, so both evaluators are held to a single expected
// string.
std::string Show(const EvalResult& r) {
  if (r.err) return "error: " + r.err.Text();
  if (r.value.null()) return "VALUETYPE_UNSPECIFIED";
  return TypeName(r.value.type) + " " + r.value.Text();
}

// The cases show that comparisons with a null field are false for EQ and NE alike, while only
// IS_NULL and IS_NOT_NULL tell absence apart.
TEST(Expression, Evaluate) {
  const Node pid_eq = Bin(Node::EQ, Id("pid"), Lit(uint32_t{10}));
  const FieldTypeMap pid_t = {{"pid", api::UINT32}};
  const double nan = std::nan("");
  const Node undefined_cmp = Bin(Node::EQ, Id("nope"), Lit(1));
  const auto like = [](const char* pattern) { return Bin(Node::LIKE, Id("exe"), Lit(pattern)); };
  const FieldTypeMap exe_t = {{"exe", api::STRING}};
  const FieldValueMap exe_v = {{"exe", "/usr/bin/bash"}};
  const EvalCase cases[] = {
      {"EQ true", pid_eq, pid_t, {{"pid", uint32_t{10}}}, "BOOL TRUE"},
      {"EQ false", pid_eq, pid_t, {{"pid", uint32_t{11}}}, "BOOL FALSE"},
      {"kind mismatch", pid_eq, pid_t, {{"pid", int32_t{10}}}, "error: Data type mismatch for \"pid\" (expected uint32; got int32)"},
      {"other kind", pid_eq, pid_t, {{"pid", 1.5f}}, "error: Data type mismatch for \"pid\" (expected uint32; got float32)"},
      {"no value", pid_eq, pid_t, {{"pid", HostValue()}}, "error: Data type mismatch for \"pid\" (expected uint32; got <nil>)"},
      {"typeless field", Id("x"), {{"x", 0}}, {{"x", 1}}, "error: Data type mismatch for \"x\" (expected ; got int32)"},
      {"null EQ", pid_eq, pid_t, {}, "BOOL FALSE"},
      {"null NE", Bin(Node::NE, Id("pid"), Lit(uint32_t{10})), pid_t, {}, "BOOL FALSE"},
      {"undefined", pid_eq, {}, {{"pid", uint32_t{10}}}, "error: Undefined identifier \"pid\""},
      {"undefined quoted", Id("\xc3\xa9x"), {}, {}, "error: Undefined identifier \"\xc3\xa9x\""},
      {"IS_NULL absent", Un(Node::IS_NULL, Id("pid")), pid_t, {}, "BOOL TRUE"},
      {"IS_NOT_NULL absent", Un(Node::IS_NOT_NULL, Id("pid")), pid_t, {}, "BOOL FALSE"},
      {"IS_NOT_NULL present", Un(Node::IS_NOT_NULL, Id("pid")), pid_t, {{"pid", uint32_t{0}}}, "BOOL TRUE"},
      {"AND keeps empty string", Bin(Node::LOGICAL_AND, Lit(""), undefined_cmp), {}, {}, "STRING \"\""},
      {"OR keeps string", Bin(Node::LOGICAL_OR, Lit("x"), undefined_cmp), {}, {}, "STRING \"x\""},
      {"OR right decides", Bin(Node::LOGICAL_OR, Lit(uint8_t{0}), Lit(int16_t{-3})), {}, {}, "SINT16 -3"},
      {"AND right decides", Bin(Node::LOGICAL_AND, Lit(true), Lit(0.0)), {}, {}, "DOUBLE 0.000000"},
      {"AND of null", Bin(Node::LOGICAL_AND, Id("pid"), undefined_cmp), pid_t, {}, "VALUETYPE_UNSPECIFIED"},
      {"AND evaluates right", Bin(Node::LOGICAL_AND, Lit(true), undefined_cmp), {}, {}, "error: Undefined identifier \"nope\""},
      {"LT strings", Bin(Node::LT, Id("comm"), Lit("a")), {{"comm", api::STRING}}, {{"comm", "b"}},
       "error: Cannot compare STRING types"},
      {"GE bools", Bin(Node::GE, Lit(true), Lit(false)), {}, {}, "error: Cannot compare BOOL types"},
      {"LIKE numbers", Bin(Node::LIKE, Lit(1), Lit(1)), {}, {}, "error: Cannot compare SINT32 types"},
      {"LIKE doubles", Bin(Node::LIKE, Lit(1.0), Lit(1.0)), {}, {}, "error: Cannot compare DOUBLE types"},
      {"unsigned order", Bin(Node::LT, Lit(uint64_t{1}), Lit(uint64_t{18446744073709551615ull})), {}, {}, "BOOL TRUE"},
      {"signed order", Bin(Node::LT, Lit(int64_t{1}), Lit(int64_t{-1})), {}, {}, "BOOL FALSE"},
      {"LE equal", Bin(Node::LE, Lit(int8_t{-1}), Lit(int8_t{-1})), {}, {}, "BOOL TRUE"},
      {"timestamp GT", Bin(Node::GT, Id("ts"), Ts(1400000000, 0)), {{"ts", api::TIMESTAMP}},
       {{"ts", uint64_t{1500000000000000000ull}}}, "BOOL TRUE"},
      {"timestamp unsigned order", Bin(Node::GT, Id("ts"), Ts(1, 0)), {{"ts", api::TIMESTAMP}},
       {{"ts", uint64_t{18446744073709551615ull}}}, "BOOL TRUE"},
      {"timestamp literal before epoch is large", Bin(Node::GT, Ts(-1, 0), Ts(1, 0)), {}, {}, "BOOL TRUE"},
      {"timestamp field", Id("ts"), {{"ts", api::TIMESTAMP}}, {{"ts", uint64_t{1500000000000000005ull}}},
       "TIMESTAMP TIMESTAMP(1500000000000000005)"},
      {"timestamp equal", Bin(Node::EQ, Id("ts"), Ts(1, 5)), {{"ts", api::TIMESTAMP}}, {{"ts", uint64_t{1000000005}}}, "BOOL TRUE"},
      {"timestamp kind", Id("ts"), {{"ts", api::TIMESTAMP}}, {{"ts", HostValue::Timestamp(1, 0)}},
       "error: Data type mismatch for \"ts\" (expected uint64; got timestamp)"},
      {"type mismatch", Bin(Node::EQ, Id("pid"), Lit(int64_t{10})), pid_t, {{"pid", uint32_t{10}}},
       "error: Type mismatch in comparison: UINT32 vs. SINT64"},
      {"bit and", Bin(Node::BITWISE_AND, Id("flags"), Lit(uint64_t{4})), {{"flags", api::UINT64}}, {{"flags", uint64_t{6}}}, "UINT64 4"},
      {"bit and signed", Bin(Node::BITWISE_AND, Lit(int32_t{-1}), Lit(int32_t{-8})), {}, {}, "SINT32 -8"},
      {"bit and doubles", Bin(Node::BITWISE_AND, Lit(1.0), Lit(2.0)), {}, {}, "error: Type for & must be an integer; got DOUBLE"},
      {"bit and strings", Bin(Node::BITWISE_AND, Lit("a"), Lit("b")), {}, {}, "error: Type for & must be an integer; got STRING"},
      {"bit and null", Bin(Node::BITWISE_AND, Id("flags"), Lit(uint64_t{4})), {{"flags", api::UINT64}}, {},
       "error: Type mismatch for &: VALUETYPE_UNSPECIFIED vs. UINT64"},
      {"bit and two nulls", Bin(Node::BITWISE_AND, Id("a"), Id("a")), {{"a", api::UINT8}}, {}, "VALUETYPE_UNSPECIFIED"},
      {"bit and mismatch", Bin(Node::BITWISE_AND, Lit(uint8_t{1}), Lit(uint16_t{1})), {}, {}, "error: Type mismatch for &: UINT8 vs. UINT16"},
      {"NaN EQ", Bin(Node::EQ, Id("r"), Id("r")), {{"r", api::DOUBLE}}, {{"r", nan}}, "BOOL FALSE"},
      {"NaN NE", Bin(Node::NE, Id("r"), Id("r")), {{"r", api::DOUBLE}}, {{"r", nan}}, "BOOL TRUE"},
      {"NaN LT", Bin(Node::LT, Id("r"), Lit(1.0)), {{"r", api::DOUBLE}}, {{"r", nan}}, "BOOL FALSE"},
      {"NaN is true", Bin(Node::LOGICAL_AND, Id("r"), Lit(true)), {{"r", api::DOUBLE}}, {{"r", nan}}, "BOOL TRUE"},
      {"bool EQ", Bin(Node::EQ, Id("b"), Lit(true)), {{"b", api::BOOL}}, {{"b", true}}, "BOOL TRUE"},
      {"string NE", Bin(Node::NE, Id("s"), Lit("ab")), {{"s", api::STRING}}, {{"s", std::string("a\0b", 3)}}, "BOOL TRUE"},
      {"small ints widen", Bin(Node::LT, Id("a"), Lit(int8_t{0})), {{"a", api::SINT8}}, {{"a", int8_t{-128}}}, "BOOL TRUE"},
      {"uint16 field", Id("p"), {{"p", api::UINT16}}, {{"p", uint16_t{65535}}}, "UINT16 65535"},
      {"literal root", Lit("x"), {}, {}, "STRING \"x\""},
      {"comparison of comparisons", Bin(Node::EQ, Bin(Node::LT, Lit(1), Lit(2)), Lit(true)), {}, {}, "BOOL TRUE"},
      {"LIKE *bash", like("*bash"), exe_t, exe_v, "BOOL TRUE"},
      {"LIKE /usr*", like("/usr*"), exe_t, exe_v, "BOOL TRUE"},
      {"LIKE *bin*", like("*bin*"), exe_t, exe_v, "BOOL TRUE"},
      {"LIKE *", like("*"), exe_t, exe_v, "BOOL TRUE"},
      {"LIKE **", like("**"), exe_t, exe_v, "BOOL TRUE"},
      {"LIKE exact", like("/usr/bin/bash"), exe_t, exe_v, "BOOL TRUE"},
      {"LIKE bash", like("bash"), exe_t, exe_v, "BOOL FALSE"},
      {"LIKE inner star", like("/usr/*/bash"), exe_t, exe_v, "BOOL FALSE"},
      {"LIKE *x*", like("*x*"), exe_t, exe_v, "BOOL FALSE"},
      {"LIKE empty", like(""), exe_t, exe_v, "BOOL FALSE"},
      {"LIKE empty on empty", like(""), exe_t, {{"exe", ""}}, "BOOL TRUE"},
      {"LIKE * on empty", like("*"), exe_t, {{"exe", ""}}, "BOOL TRUE"},
      {"LIKE case", like("*BASH"), exe_t, exe_v, "BOOL FALSE"},
      {"LIKE inner star literal", like("a*b"), exe_t, {{"exe", "a*b"}}, "BOOL TRUE"},
  };
  // Both evaluators must give the same expected text for every case.
  for (const auto& c : cases) {
    auto f = Make(c.tree);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(Show(f->Evaluate(c.types, c.values)), c.want) << c.name;
    EXPECT_EQ(Show(f->EvaluateWalk(c.types, c.values)), c.want) << c.name << " (walk)";
  }
}

// The EQ chain pushes each left literal before the right side is evaluated, so 41 values are held
// at once, beyond the eight the header says Evaluate holds without allocating.
TEST(Expression, EvaluateDeepTree) {
  // A right-leaning chain of comparisons keeps many values on the stack at once.
  Node n = Lit(true);
  for (int i = 0; i < 40; ++i) n = Bin(Node::EQ, Lit(true), n);
  Node chain = Lit(uint64_t{1});
  // 3 & (3 & … & 1) keeps 1 at every level, since 3 & 1 = 1.
  for (int i = 0; i < 40; ++i) chain = Bin(Node::BITWISE_AND, Lit(uint64_t{3}), chain);
  auto f = Make(n);
  EXPECT_EQ(Show(f->Evaluate({}, {})), "BOOL TRUE");
  auto g = Make(chain);
  EXPECT_EQ(Show(g->Evaluate({}, {})), "UINT64 1");
  EXPECT_EQ(Show(g->EvaluateWalk({}, {})), "UINT64 1");
}

// depth − 1 inner nodes plus the leaf make a path of exactly `depth` nodes, so kMaxDepth is taken
// and kMaxDepth + 1 is refused. The OR chain nests on the right, the EQ chain on the left and the
// null test through its one operand.
TEST(NewExpression, DepthBound) {
  // Chains of each way a node nests: the deepest accepted tree is evaluated and written out,
  // one level more is refused before any walk, and so is one ten times as deep.
  struct Case {
    const char* name;
    Node* (*child)(Node*);  // makes `n` an inner node and returns its operand to fill
  };
  const Case cases[] = {
      {"or",
       [](Node* n) {
         n->set_type(Node::LOGICAL_OR);
         *n->mutable_binary_op()->mutable_lhs() = Lit(false);
         return n->mutable_binary_op()->mutable_rhs();
       }},
      {"eq",
       [](Node* n) {
         n->set_type(Node::EQ);
         *n->mutable_binary_op()->mutable_rhs() = Lit(true);
         return n->mutable_binary_op()->mutable_lhs();
       }},
      {"not null",
       [](Node* n) {
         n->set_type(Node::IS_NOT_NULL);
         return n->mutable_unary_op();
       }},
  };
  const std::string refused = "Expression nested deeper than " + std::to_string(kMaxDepth) + " levels";
  for (const Case& c : cases) {
    for (const int depth : {kMaxDepth, kMaxDepth + 1, 10 * kMaxDepth}) {
      Node root;
      Node* n = &root;
      // `n` points into root, so each step deepens the same tree, and the assignment below fills
      // the last operand.
      for (int level = 1; level < depth; ++level) n = c.child(n);
      *n = Lit(true);
      if (depth > kMaxDepth) {
        EXPECT_EQ(NewError(&root), refused) << c.name << " " << depth;
        continue;
      }
      auto f = Make(root);
      ASSERT_NE(f, nullptr) << c.name;
      // Every accepted chain is true: OR reaches the leaf true, each EQ compares true with true,
      // and IS_NOT_NULL of a value is true.
      EXPECT_EQ(Show(f->Evaluate({}, {})), "BOOL TRUE") << c.name;
      EXPECT_EQ(Show(f->EvaluateWalk({}, {})), "BOOL TRUE") << c.name;
      EXPECT_FALSE(f->String().empty()) << c.name;
    }
  }
}

TEST(Expression, Truth) {
  const auto truth = [](const Node& n) { return internal::Literal(n.value()).Truth(); };
  EXPECT_FALSE(truth(Lit("")));
  EXPECT_TRUE(truth(Lit(" ")));
  EXPECT_FALSE(truth(Lit(int64_t{0})));
  EXPECT_TRUE(truth(Lit(int8_t{-1})));
  EXPECT_TRUE(truth(Lit(uint32_t{1})));
  EXPECT_FALSE(truth(Lit(false)));
  // NaN is true because it differs from 0, and -0.0 is false because it equals 0.
  EXPECT_TRUE(truth(Lit(std::nan(""))));
  EXPECT_FALSE(truth(Lit(-0.0)));
  EXPECT_FALSE(truth(Ts(0, 0)));
  // One second minus 1,000,000,000 nanos adds up to 0, which is false.
  EXPECT_FALSE(truth(Ts(1, -1000000000)));
  EXPECT_TRUE(truth(Ts(0, 1)));
  EXPECT_FALSE(Scalar().Truth());
}

TEST(FieldMap, SetFindReplace) {
  FieldValueMap m;
  for (int i = 0; i < 100; ++i) m.Set(std::string("f").append(std::to_string(i)), int64_t{i});
  // Setting an existing name replaces its value, even with one of another kind, so the size stays
  // 100.
  m.Set("f7", "seven");
  EXPECT_EQ(m.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    const HostValue* v = m.Find(std::string("f").append(std::to_string(i)));
    ASSERT_NE(v, nullptr) << i;
    if (i == 7) {
      EXPECT_EQ(v->text(), "seven");
    } else {
      EXPECT_EQ(v->signed_value(), i);
    }
  }
  // A name never set, like a lookup in an empty map, gives null.
  EXPECT_EQ(m.Find("f100"), nullptr);
  EXPECT_EQ(FieldTypeMap().Find("x"), nullptr);
}

}  // namespace
}  // namespace qrvtrace::expression
