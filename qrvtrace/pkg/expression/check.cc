// The structural check of NewExpression and the type check of Validate.
#include "pkg/expression/internal.h"
#include "runtime/strings.h"

namespace qrvtrace::expression {
namespace {

using runtime::Error;
using runtime::Sprintf;
using Node = api::Expression;

// Checks that the oneof case set in v matches its declared type, one branch per type family; a
// type outside these families is refused.
Error ValidateValue(const api::Value& v) {
  const int32_t t = v.type();
  if (t == api::STRING) {
    if (v.value_case() != api::Value::kStringValue) return Error::New("STRING value has no StringValue set");
  } else if (internal::IsSignedType(t)) {
    if (v.value_case() != api::Value::kSignedValue) {
      return Error::New("SINT{8,16,32,64} value has no SignedValue set");
    }
  } else if (internal::IsUnsignedType(t)) {
    if (v.value_case() != api::Value::kUnsignedValue) {
      return Error::New("UINT{8,16,32,64} value has no UnsignedValue set");
    }
  } else if (t == api::BOOL) {
    if (v.value_case() != api::Value::kBoolValue) return Error::New("BOOL value has no BoolValue set");
  } else if (t == api::DOUBLE) {
    if (v.value_case() != api::Value::kDoubleValue) return Error::New("DOUBLE value has no DoubleValue set");
  } else if (t == api::TIMESTAMP) {
    if (v.value_case() != api::Value::kTimestampValue) {
      return Error::New("TIMESTAMP value has no TimestampValue set");
    }
  } else {
    return Error::New(Sprintf("Unrecognized value type %d", t));
  }
  return {};
}

// `depth` counts the nodes from the root down to `node`, the root being 1.
Error ValidateNode(const Node* node, bool logical_ok, int depth);

// Both operands must be present before either is walked; lhs is validated first, so its error is
// the one reported.
Error ValidateOperands(const Node& node, bool logical_ok, int depth) {
  const api::BinaryOp& op = node.binary_op();
  if (!op.has_lhs()) return Error::New("BinaryOp missing lhs");
  if (!op.has_rhs()) return Error::New("BinaryOp missing rhs");
  if (Error err = ValidateNode(&op.lhs(), logical_ok, depth + 1)) return err;
  return ValidateNode(&op.rhs(), logical_ok, depth + 1);
}

// Checks structure only, not types: each node kind has the payload it needs, literals match their
// types, identifiers are well formed, and logical nodes appear only where logical_ok holds.
// logical_ok stays true only along a chain of AND/OR nodes from the root, so "x == (a AND b)" and
// "IS_NULL(a OR b)" are refused.
Error ValidateNode(const Node* node, bool logical_ok, int depth) {
  // Only a null root reaches here, because children are tested with has_ before their address is
  // taken.
  if (node == nullptr) return Error::New("Unrecognized expression type 0");
  // Every later walk over the tree recurses once per level: a deeper tree is refused here,
  // before it can exhaust the stack of this walk or of those.
  if (depth > kMaxDepth) return Error::New(Sprintf("Expression nested deeper than %d levels", kMaxDepth));
  switch (node->type()) {
    case Node::IDENTIFIER:
      if (node->expr_case() != Node::kIdentifier || node->identifier().empty()) {
        return Error::New("Identifier missing for IDENTIFIER node");
      }
      return internal::ValidateIdentifier(node->identifier());
    case Node::VALUE:
      if (!node->has_value()) return Error::New("Value missing for VALUE node");
      return ValidateValue(node->value());
    case Node::LOGICAL_AND:
    case Node::LOGICAL_OR:
      if (!logical_ok) return Error::New("Unexpected logical node");
      if (!node->has_binary_op()) return Error::New("BinaryOp missing for logical AND/OR node");
      // Operands of AND/OR may themselves be AND/OR.
      return ValidateOperands(*node, true, depth);
    case Node::EQ:
    case Node::NE:
    case Node::LT:
    case Node::LE:
    case Node::GT:
    case Node::GE:
    case Node::LIKE:
      if (!node->has_binary_op()) return Error::New("BinaryOp missing for comparison node");
      // Below a comparison no logical node may appear.
      return ValidateOperands(*node, false, depth);
    case Node::IS_NULL:
    case Node::IS_NOT_NULL:
      if (!node->has_unary_op()) return Error::New("UnaryOp missing for unary compare");
      // The unary operand is one level deeper and is checked directly, since there is no BinaryOp.
      return ValidateNode(&node->unary_op(), false, depth + 1);
    case Node::BITWISE_AND:
      if (!node->has_binary_op()) return Error::New("BinaryOp missing for bitwise node");
      return ValidateOperands(*node, false, depth);
    default:
      return Error::New(Sprintf("Unrecognized expression type %d", static_cast<int>(node->type())));
  }
}

bool IsNumericType(int32_t t) {
  return internal::IsIntegerType(t) || t == api::DOUBLE || t == api::TIMESTAMP;
}

Error MismatchError(int32_t lhs, int32_t rhs) {
  return Error::New(Sprintf("Type mismatch (%s vs. %s)", TypeName(lhs).c_str(), TypeName(rhs).c_str()));
}

// Computes the value type of `node` into *type; the first failure stops the walk.
Error ValidateTypes(const Node& node, const FieldTypeMap& types, int32_t* type) {
  // lhs and rhs are bound for every node but read only in cases that have a binary_op, which
  // ValidateNode required. This walk expects a tree that already passed ValidateNode.
  const Node& lhs = node.binary_op().lhs();
  const Node& rhs = node.binary_op().rhs();
  int32_t lt = 0;
  int32_t rt = 0;
  switch (node.type()) {
    case Node::IDENTIFIER: {
      // Identifier types come from the caller's map, and an identifier the map lacks fails
      // validation.
      const int32_t* t = types.Find(node.identifier());
      if (t == nullptr) {
        return Error::New(Sprintf("Undefined identifier %s", internal::Quote(node.identifier()).c_str()));
      }
      *type = *t;
      return {};
    }
    case Node::VALUE:
      *type = node.value().type();
      return {};
    case Node::LOGICAL_AND:
    case Node::LOGICAL_OR:
      *type = api::BOOL;
      if (Error err = ValidateTypes(lhs, types, &lt)) return err;
      if (lt != api::BOOL) {
        return Error::New(Sprintf("Lhs of AND/OR must be type BOOL; got %s", TypeName(lt).c_str()));
      }
      if (Error err = ValidateTypes(rhs, types, &rt)) return err;
      if (rt != api::BOOL) {
        return Error::New(Sprintf("Rhs of AND/OR must be type BOOL; got %s", TypeName(rt).c_str()));
      }
      return {};
    case Node::EQ:
    case Node::NE:
    case Node::LT:
    case Node::LE:
    case Node::GT:
    case Node::GE:
    case Node::LIKE: {
      *type = api::BOOL;
      if (Error err = ValidateTypes(lhs, types, &lt)) return err;
      // Only the left side is tested against the operator; the right side must then equal it
      // exactly, which is what holds a LIKE rhs to STRING. There is no widening, so SINT32 against
      // SINT64 is a mismatch.
      if (node.type() == Node::LIKE && lt != api::STRING) {
        return Error::New(Sprintf("Type for LIKE must be STRING; got %s", TypeName(lt).c_str()));
      }
      // Relies on LT, LE, GT and GE being consecutive in that order: both the range test and the
      // kOps index use it, so GE - LT = 3 picks ">=".
      if (node.type() >= Node::LT && node.type() <= Node::GE && !IsNumericType(lt)) {
        static constexpr const char* kOps[] = {"<", "<=", ">", ">="};
        return Error::New(Sprintf("Type for %s must be numeric; got %s", kOps[node.type() - Node::LT],
                                  TypeName(lt).c_str()));
      }
      if (Error err = ValidateTypes(rhs, types, &rt)) return err;
      // EQ and NE accept any type, bool and string included, as long as both sides agree.
      if (lt != rt) return MismatchError(lt, rt);
      return {};
    }
    case Node::IS_NULL:
    case Node::IS_NOT_NULL:
      *type = api::BOOL;
      // Any operand type is allowed; the operand is walked only so that its own errors surface.
      return ValidateTypes(node.unary_op(), types, &lt);
    case Node::BITWISE_AND:
      if (Error err = ValidateTypes(lhs, types, &lt)) return err;
      if (!internal::IsIntegerType(lt)) {
        return Error::New(Sprintf("Type for & must be an integer; got %s", TypeName(lt).c_str()));
      }
      *type = lt;
      if (Error err = ValidateTypes(rhs, types, &rt)) return err;
      if (lt != rt) return MismatchError(lt, rt);
      return {};
    default:
      *type = api::VALUETYPE_UNSPECIFIED;
      return {};
  }
}

}  // namespace

ExpressionResult NewExpression(const api::Expression* root) {
  // The root sits at depth 1; a null root or any structural error yields only the error and no
  // expression, so only checked trees get compiled.
  if (runtime::Error err = ValidateNode(root, true, 1)) return {nullptr, err};
  std::unique_ptr<Expression> filter(new Expression(*root));
  filter->Compile(*root);
  return {std::move(filter), {}};
}

// Only errors are reported; the root's computed type is dropped.
runtime::Error Expression::Validate(const FieldTypeMap& types) const {
  int32_t type = 0;
  return ValidateTypes(*tree_, types, &type);
}

}  // namespace qrvtrace::expression
