// Fuzz target: random trees and field maps; the compiled program must give what the tree walk
// gives (the same value or the same error text), and the checks and text forms must not fail.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pkg/expression/expression.h"

namespace {

namespace expression = qrvtrace::expression;
using expression::HostValue;
using Node = expression::api::Expression;

// Hands out the fuzz input one byte at a time; once it runs out every read gives 0, so any input,
// even an empty one, drives a complete run.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t Next64() {
    uint64_t v = 0;
    // Eight bytes big-endian; a short tail fills the low bytes with zeros: a last 0x01 0x02 gives
    // 0x0102000000000000.
    for (int i = 0; i < 8; ++i) v = v << 8 | Next();
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The four names serve both the field maps and the identifiers, so an identifier is often declared
// and sometimes not. The texts mix LIKE stars, the empty text and characters both text forms must
// escape.
const char* const kNames[] = {"a", "b", "c", "d"};
const char* const kTexts[] = {"", "x", "*x", "x*", "*", "**", "ax", "xa", "a*x", "\"\\\n"};

uint64_t Interesting(Bytes& in) {
  static const uint64_t kValues[] = {0, 1, 2, 3, 4, 0xff, 0x80, ~0ull, 1ull << 63, 1000000000};
  const uint8_t b = in.Next();
  // A byte below 200 picks a table entry (13 picks 3), a higher one reads eight more bytes as a
  // raw value, so about four draws in five use the table.
  return b < 200 ? kValues[b % 10] : in.Next64();
}

double InterestingDouble(Bytes& in) {
  // Negative zero and NaN, which Truth, the comparisons and Same each treat apart from other
  // numbers.
  static const double kValues[] = {0.0, -0.0, 1.0, -1.5, std::nan(""), std::numeric_limits<double>::infinity()};
  return kValues[in.Next() % 6];
}

void SetValue(Bytes& in, expression::api::Value* v) {
  const uint8_t type = in.Next() % 14;  // 13: an unrecognised type
  v->set_type(static_cast<expression::api::ValueType>(type));
  const uint8_t member = in.Next();
  // Mostly the member the type asks for; sometimes another one.
  const int which = member < 224 ? type : member % 7;
  switch (which) {
    case 1: v->set_string_value(kTexts[in.Next() % 10]); break;
    case 2: case 3: case 4: case 5: v->set_signed_value(static_cast<int64_t>(Interesting(in))); break;
    case 6: case 7: case 8: case 9: v->set_unsigned_value(Interesting(in)); break;
    case 10: v->set_bool_value(in.Next() & 1); break;
    case 11: v->set_double_value(InterestingDouble(in)); break;
    case 12:
      v->mutable_timestamp_value()->set_seconds(static_cast<int64_t>(Interesting(in)));
      // The nanos are cut from a 64-bit draw to 32 bits, so they often lie outside one second.
      v->mutable_timestamp_value()->set_nanos(static_cast<int32_t>(Interesting(in)));
      break;
    default: break;
  }
}

void Generate(Bytes& in, int depth, Node* n) {
  static const Node::ExpressionType kKinds[] = {
      Node::IDENTIFIER, Node::VALUE, Node::LOGICAL_AND, Node::LOGICAL_OR, Node::EQ,          Node::NE,
      Node::LT,         Node::LE,    Node::GT,          Node::GE,         Node::LIKE,        Node::IS_NULL,
      Node::IS_NOT_NULL, Node::BITWISE_AND};
  const uint8_t b = in.Next();
  // From depth 12 only identifiers and values are drawn, so no tree is deeper than 13 nodes and
  // the depth limit never refuses one.
  const Node::ExpressionType kind = kKinds[(depth >= 12 ? b % 2 : b) % 14];
  n->set_type(kind);
  if (kind == Node::IDENTIFIER) {
    n->set_identifier(kNames[in.Next() % 4]);
  } else if (kind == Node::VALUE) {
    SetValue(in, n->mutable_value());
  } else if (kind == Node::IS_NULL || kind == Node::IS_NOT_NULL) {
    Generate(in, depth + 1, n->mutable_unary_op());
  } else {
    Generate(in, depth + 1, n->mutable_binary_op()->mutable_lhs());
    Generate(in, depth + 1, n->mutable_binary_op()->mutable_rhs());
  }
}

HostValue RandomHost(Bytes& in) {
  // The number is drawn before the kind, so every kind takes the same leading bytes and the narrow
  // kinds keep only its low bits.
  const uint64_t u = Interesting(in);
  switch (in.Next() % 15) {
    case 0: return HostValue();
    case 1: return HostValue(kTexts[in.Next() % 10]);
    case 2: return HostValue(static_cast<int8_t>(u));
    case 3: return HostValue(static_cast<int16_t>(u));
    case 4: return HostValue(static_cast<int32_t>(u));
    case 5: return HostValue(static_cast<int64_t>(u));
    case 6: return HostValue(static_cast<uint8_t>(u));
    case 7: return HostValue(static_cast<uint16_t>(u));
    case 8: return HostValue(static_cast<uint32_t>(u));
    case 9: return HostValue(u);
    case 10: return HostValue(static_cast<bool>(u & 1));
    case 11: return HostValue(InterestingDouble(in));
    // float32, bytes and no value have no value type; both evaluators must still agree on what
    // they give.
    case 12: return HostValue(1.5f);
    case 13: return HostValue(std::vector<uint8_t>{1});
    default: return HostValue::Timestamp(static_cast<int64_t>(u), 0);
  }
}

bool Same(const expression::EvalResult& a, const expression::EvalResult& b) {
  // Two errors match only with equal text; an error never matches a value.
  if (a.err || b.err) return a.err && b.err && a.err.Text() == b.err.Text();
  const expression::Scalar& x = a.value;
  const expression::Scalar& y = b.value;
  if (x.type != y.type) return false;
  if (x.null()) return true;
  if (x.type == expression::api::STRING) return x.string_value == y.string_value;
  if (x.type == expression::api::BOOL) return x.bool_value == y.bool_value;
  if (x.type == expression::api::DOUBLE) {
    // Any NaN matches any NaN; other doubles compare bit by bit, so 0.0 and -0.0 differ.
    return std::isnan(x.double_value) ? std::isnan(y.double_value)
                                      : std::memcmp(&x.double_value, &y.double_value, sizeof(double)) == 0;
  }
  // Integers and timestamps compare the shared 64 bits of the union.
  return x.unsigned_value == y.unsigned_value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  expression::FieldTypeMap types;
  expression::FieldValueMap values;
  for (const char* name : kNames) {
    const uint8_t b = in.Next();
    // One byte per name: bit 0 declares type (b >> 1) % 14 and bit 7 adds a value, each on its
    // own, so a field may have a value without a type or of another kind.
    if (b & 1) types.Set(name, (b >> 1) % 14);
    if (b & 0x80) values.Set(name, RandomHost(in));
  }
  Node tree;
  Generate(in, 0, &tree);
  expression::ExpressionResult made = expression::NewExpression(&tree);
  // Refused trees end here; the checks and text forms below only have to return.
  if (made.err) return 0;
  const expression::Expression& f = *made.filter;
  (void)f.String();
  (void)f.KernelFilterString();
  (void)f.ValidateKernelFilter();
  (void)f.Validate(types);
  // A differing result traps, which the fuzzer records as a crash for this input.
  if (!Same(f.Evaluate(types, values), f.EvaluateWalk(types, values))) __builtin_trap();
  return 0;
}
