// Filter expressions of telemetry subscriptions: a checked filter over an Expression message
// tree, its type and kernel checks, its two text forms and its evaluation against one event.
#pragma once

#include "vespid77/api/v0/expression.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/expression/host_value.h"
#include "runtime/error.h"

namespace qrvtrace::expression {

namespace api = ::vespid77::api::v0;
namespace runtime = ::deep::runtime;

// One value of an evaluation: a value type number (0 for the null value) and its member. A
// TIMESTAMP holds seconds × 1,000,000,000 + nanos, wrapped to 64 bits, in unsigned_value. A
// text points into the filter's tree or the event's field map and lives as long as they do.
struct Scalar {
  int32_t type = api::VALUETYPE_UNSPECIFIED;
  union {
    int64_t signed_value;
    uint64_t unsigned_value = 0;
    bool bool_value;
    double double_value;
  };
  std::string_view string_value;

  bool null() const { return type == api::VALUETYPE_UNSPECIFIED; }
  // The truth rule of AND, OR and the callers: not empty, not zero, true; null is never true.
  bool Truth() const {
    switch (type) {
      case api::STRING: return !string_value.empty();
      case api::BOOL: return bool_value;
      case api::DOUBLE: return double_value != 0;
      default: return type >= api::SINT8 && type <= api::TIMESTAMP && unsigned_value != 0;
    }
  }
  // The literal text both text forms print: "\"a\\\"b\"", "-5", "TRUE", "1.500000",
  // "TIMESTAMP(5)"; empty for the null value.
  std::string Text() const;
};

struct EvalResult {
  Scalar value;
  runtime::Error err;
};

// The name of a value type number, empty for a number without one.
std::string TypeName(int32_t type);

class Expression;

// The deepest tree NewExpression takes, counted in nodes from the root to the deepest leaf.
inline constexpr int kMaxDepth = 100;
// A recursion limit for protobuf parsers of messages that hold filters: high enough for every
// tree NewExpression takes inside a Subscription (two messages per level), low enough that
// neither the parser nor the freeing of a deeper message exhausts the stack.
inline constexpr int kMaxMessageDepth = 4 * kMaxDepth;

struct ExpressionResult {
  std::unique_ptr<Expression> filter;
  runtime::Error err;
};

// Checks the structure of `root` (which may be null) and compiles it. The filter refers to the
// tree, which its owner keeps alive and unchanged while the filter is in use.
ExpressionResult NewExpression(const api::Expression* root);

class Expression {
 public:
  // The type check against the fields of one event kind; the root's own type is not checked.
  runtime::Error Validate(const FieldTypeMap& types) const;
  // Whether the tree can be a kernel tracepoint filter.
  runtime::Error ValidateKernelFilter() const;
  // The kernel filter syntax; meant for trees that pass ValidateKernelFilter.
  std::string KernelFilterString() const;
  // The readable form, for logs and messages.
  std::string String() const;
  // Evaluates the compiled program: no allocation unless the tree is deeper than eight.
  EvalResult Evaluate(const FieldTypeMap& types, const FieldValueMap& values) const;
  // The plain recursive walk over the tree; the reference the compiled program is tested
  // against. Same results and error texts as Evaluate.
  EvalResult EvaluateWalk(const FieldTypeMap& types, const FieldValueMap& values) const;

 private:
  // The compiled form: postfix code whose AND and OR jump over the right operand.
  struct Instr {
    uint8_t op;
    uint8_t kind;     // the node kind of a comparison
    int32_t operand;  // a constant or identifier index, or a jump target
  };
  struct Ident {
    std::string_view name;
    uint64_t hash;
  };

  friend ExpressionResult NewExpression(const api::Expression* root);
  explicit Expression(const api::Expression& tree) : tree_(&tree) {}
  void Compile(const api::Expression& node);

  const api::Expression* tree_;
  std::vector<Instr> code_;
  std::vector<Scalar> constants_;
  std::vector<Ident> idents_;
  int depth_ = 0;  // the most values the program keeps on its stack at once
};

// A Value message for a host value, or null for a kind that has no value type (no value,
// float32, bytes). An unsigned 64-bit value gives UINT64, never TIMESTAMP.
std::unique_ptr<api::Value> NewValue(const HostValue& v);
// A VALUE node holding NewValue(v); without a value when NewValue gives none.
std::unique_ptr<api::Expression> Value(const HostValue& v);

}  // namespace qrvtrace::expression
