// Evaluation of a filter against one event: the compiled program and the recursive walk.
#include <vector>

#include "pkg/expression/internal.h"
#include "runtime/strings.h"

namespace qrvtrace::expression {

using runtime::Error;
using runtime::Sprintf;
using Node = api::Expression;

namespace internal {
namespace {

// The host kind of a declared type; kNone for a type that has none. TIMESTAMP fields are
// carried as unsigned nanoseconds since the epoch.
Kind HostKind(int32_t type) {
  // Indexed by api type number, so entry i must hold the kind of type i, in enum order through
  // TIMESTAMP, whose slot reuses kUint64. Numbers outside 0..TIMESTAMP give kNone.
  static constexpr Kind kKinds[] = {Kind::kNone,   Kind::kString, Kind::kInt8,   Kind::kInt16, Kind::kInt32,
                                    Kind::kInt64,  Kind::kUint8,  Kind::kUint16, Kind::kUint32, Kind::kUint64,
                                    Kind::kBool,   Kind::kFloat64, Kind::kUint64};
  return type >= 0 && type <= api::TIMESTAMP ? kKinds[type] : Kind::kNone;
}

// Results are written in place, member by member: building a whole Scalar and copying it
// would read back the partial writes, which stalls the store buffer.
void SetBool(Scalar* out, bool b) {
  out->type = api::BOOL;
  out->bool_value = b;
}

// Only a leading and a trailing "*" are wildcards; there is no escape.
bool Like(std::string_view t, std::string_view p) {
  // "*" and "**" match anything, since the middle is empty. "*ab*" matches text containing ab,
  // "ab*" text starting with it and "*ab" text ending with it. Any other pattern matches only
  // itself, and a "*" inside the pattern is literal.
  const bool lead = p.starts_with('*');
  const bool trail = p.ends_with('*');
  if (lead && trail) {
    return p.size() < 2 || t.find(p.substr(1, p.size() - 2)) != std::string_view::npos;
  }
  if (lead) return t.ends_with(p.substr(1));
  if (trail) return t.starts_with(p.substr(0, p.size() - 1));
  return t == p;
}

// Stores e in *err and returns false, so each error path is a single return.
bool Fail(Error* err, Error e) {
  *err = std::move(e);
  return false;
}

bool CannotCompare(int32_t type, Error* err) {
  return Fail(err, Error::New(Sprintf("Cannot compare %s types", TypeName(type).c_str())));
}

template <class T>
bool Order(int kind, T l, T r, Scalar* out) {
  switch (kind) {
    case Node::EQ: SetBool(out, l == r); break;
    case Node::NE: SetBool(out, l != r); break;
    case Node::LT: SetBool(out, l < r); break;
    case Node::LE: SetBool(out, l <= r); break;
    case Node::GT: SetBool(out, l > r); break;
    default: SetBool(out, l >= r); break;
  }
  return true;
}

}  // namespace

// Turns one identifier into a scalar. An undeclared name is an error, and a declared but absent
// value yields type VALUETYPE_UNSPECIFIED with no error. A present value must have exactly the
// host kind its declared type maps to, with no conversion between kinds.
bool Resolve(std::string_view name, const int32_t* type, const HostValue* value, Scalar* out, Error* err) {
  if (type == nullptr) return Fail(err, Error::New(Sprintf("Undefined identifier %s", Quote(name).c_str())));
  if (value == nullptr) {
    out->type = api::VALUETYPE_UNSPECIFIED;
    return true;
  }
  const Kind want = HostKind(*type);
  if (want == Kind::kNone || value->kind() != want) {
    // A type with no host kind prints as an empty expected name.
    const std::string_view expected = want == Kind::kNone ? "" : KindName(want);
    return Fail(err, Error::New(Sprintf("Data type mismatch for %s (expected %.*s; got %.*s)", Quote(name).c_str(),
                              static_cast<int>(expected.size()), expected.data(),
                              static_cast<int>(value->kind_name().size()), value->kind_name().data())));
  }
  out->type = *type;
  switch (want) {
    case Kind::kString: out->string_value = value->text(); break;
    case Kind::kBool: out->bool_value = value->bool_value(); break;
    case Kind::kFloat64: out->double_value = value->double_value(); break;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: out->signed_value = value->signed_value(); break;
    default: out->unsigned_value = value->unsigned_value(); break;  // unsigned kinds and TIMESTAMP
  }
  return true;
}

// When either operand's null() is true, every comparison gives false, NE included, before types
// are checked. Otherwise types must match exactly: LIKE needs STRING, ordering works on signed,
// unsigned, TIMESTAMP and DOUBLE, and STRING and BOOL allow only EQ and NE. Operands are read
// before out is written, which lets out be the lhs slot, as Evaluate passes it.
bool Compare(int kind, const Scalar& lhs, const Scalar& rhs, Scalar* out, Error* err) {
  if (lhs.null() || rhs.null()) {
    SetBool(out, false);
    return true;
  }
  if (lhs.type != rhs.type) {
    return Fail(err, Error::New(Sprintf("Type mismatch in comparison: %s vs. %s", TypeName(lhs.type).c_str(),
                                        TypeName(rhs.type).c_str())));
  }
  const int32_t type = lhs.type;
  if (kind == Node::LIKE) {
    if (type != api::STRING) return CannotCompare(type, err);
    SetBool(out, Like(lhs.string_value, rhs.string_value));
    return true;
  }
  const bool equality = kind == Node::EQ || kind == Node::NE;
  if (IsSignedType(type)) return Order(kind, lhs.signed_value, rhs.signed_value, out);
  if (IsUnsignedType(type) || type == api::TIMESTAMP) return Order(kind, lhs.unsigned_value, rhs.unsigned_value, out);
  if (type == api::DOUBLE) return Order(kind, lhs.double_value, rhs.double_value, out);
  if (!equality) return CannotCompare(type, err);
  if (type == api::STRING) return Order(kind, lhs.string_value, rhs.string_value, out);
  if (type == api::BOOL) return Order(kind, lhs.bool_value, rhs.bool_value, out);
  return CannotCompare(type, err);
}

// Like Compare, it reads its operands before writing out, so out may alias lhs. Types are checked
// before nulls, and the result keeps the operand type.
bool BitwiseAnd(const Scalar& lhs, const Scalar& rhs, Scalar* out, Error* err) {
  if (lhs.type != rhs.type) {
    return Fail(err, Error::New(Sprintf("Type mismatch for &: %s vs. %s", TypeName(lhs.type).c_str(),
                                        TypeName(rhs.type).c_str())));
  }
  if (lhs.null()) {
    out->type = api::VALUETYPE_UNSPECIFIED;
    return true;
  }
  if (!IsIntegerType(lhs.type)) {
    return Fail(err, Error::New(Sprintf("Type for & must be an integer; got %s", TypeName(lhs.type).c_str())));
  }
  const int32_t type = lhs.type;
  const uint64_t bits = lhs.unsigned_value & rhs.unsigned_value;  // the same bits as the signed and
  out->type = type;
  out->unsigned_value = bits;
  return true;
}

// Built on first use and shared by every later call.
const Error& Unreachable() {
  static const Error e = Error::New("internal error: unreachable condition");
  return e;
}
const Error& EmptyStack() {
  static const Error e = Error::New("internal error: empty stack after expression evaluation");
  return e;
}
const Error& StackLeftOver() {
  static const Error e = Error::New("internal error: more than one value on the stack after expression evaluation");
  return e;
}

}  // namespace internal

namespace {

// kIdent and kConst push from idents_ or constants_ at index operand. kCompare carries the node
// type in kind, and kAnd/kOr jump to operand when the top value decides the result.
enum Op : uint8_t { kIdent, kConst, kAnd, kOr, kCompare, kIsNull, kIsNotNull, kBitAnd, kUnreachable };

// A correct run leaves exactly one value, the result; none or more than one is an internal error.
EvalResult Finish(const Scalar* stack, int sp) {
  if (sp == 0) return {{}, internal::EmptyStack()};
  if (sp > 1) return {{}, internal::StackLeftOver()};
  return {stack[0], {}};
}

// The plain walk: every node pushes exactly one value.
struct Walker {
  const FieldTypeMap& types;
  const FieldValueMap& values;
  std::vector<Scalar> stack;

  Error Eval(const Node& n) {
    const Node& lhs = n.binary_op().lhs();
    const Node& rhs = n.binary_op().rhs();
    Scalar s;
    Error err;
    switch (n.type()) {
      case Node::IDENTIFIER:
        if (!internal::Resolve(n.identifier(), types.Find(n.identifier()), values.Find(n.identifier()), &s, &err)) {
          return err;
        }
        stack.push_back(s);
        return {};
      case Node::VALUE:
        stack.push_back(internal::Literal(n.value()));
        return {};
      case Node::LOGICAL_AND:
      case Node::LOGICAL_OR:
        if ((err = Eval(lhs))) return err;
        // When lhs decides (true for OR, false for AND), its value stays as the result and rhs is
        // never evaluated; otherwise lhs is popped so rhs supplies the result.
        if (stack.back().Truth() == (n.type() == Node::LOGICAL_OR)) return {};
        stack.pop_back();
        return Eval(rhs);
      case Node::EQ:
      case Node::NE:
      case Node::LT:
      case Node::LE:
      case Node::GT:
      case Node::GE:
      case Node::LIKE:
      case Node::BITWISE_AND: {
        if ((err = Eval(lhs)) || (err = Eval(rhs))) return err;
        // rhs is on top, so it is popped first.
        const Scalar r = stack.back();
        stack.pop_back();
        const Scalar l = stack.back();
        stack.pop_back();
        const bool ok = n.type() == Node::BITWISE_AND ? internal::BitwiseAnd(l, r, &s, &err)
                                                      : internal::Compare(n.type(), l, r, &s, &err);
        if (!ok) return err;
        stack.push_back(s);
        return {};
      }
      case Node::IS_NULL:
      case Node::IS_NOT_NULL:
        if ((err = Eval(n.unary_op()))) return err;
        // Overwrites the operand in place with the bool.
        internal::SetBool(&stack.back(), stack.back().null() == (n.type() == Node::IS_NULL));
        return {};
      default:
        return internal::Unreachable();
    }
  }
};

}  // namespace

// Emits postfix code, operands before their operator, with each AND/OR as a conditional jump
// between its sides. For "a == 1 AND b" it emits Ident a, Const 1, Compare EQ, And, Ident b, and
// the And operand becomes 5, the index just past rhs.
void Expression::Compile(const Node& n) {
  const Node& lhs = n.binary_op().lhs();
  const Node& rhs = n.binary_op().rhs();
  switch (n.type()) {
    case Node::IDENTIFIER:
      code_.push_back({kIdent, 0, static_cast<int32_t>(idents_.size())});
      // The hash is computed once here so that each evaluation can pass it to Find.
      idents_.push_back({n.identifier(), FieldTypeMap::Hash(n.identifier())});
      break;
    case Node::VALUE:
      code_.push_back({kConst, 0, static_cast<int32_t>(constants_.size())});
      constants_.push_back(internal::Literal(n.value()));
      break;
    case Node::LOGICAL_AND:
    case Node::LOGICAL_OR: {
      Compile(lhs);
      const size_t jump = code_.size();
      code_.push_back({n.type() == Node::LOGICAL_AND ? kAnd : kOr, 0, 0});
      Compile(rhs);
      // Patched after rhs is emitted, so the target is the first instruction past the rhs code.
      code_[jump].operand = static_cast<int32_t>(code_.size());
      break;
    }
    case Node::EQ:
    case Node::NE:
    case Node::LT:
    case Node::LE:
    case Node::GT:
    case Node::GE:
    case Node::LIKE:
      Compile(lhs);
      Compile(rhs);
      code_.push_back({kCompare, static_cast<uint8_t>(n.type()), 0});
      break;
    case Node::BITWISE_AND:
      Compile(lhs);
      Compile(rhs);
      code_.push_back({kBitAnd, 0, 0});
      break;
    case Node::IS_NULL:
    case Node::IS_NOT_NULL:
      Compile(n.unary_op());
      code_.push_back({n.type() == Node::IS_NULL ? kIsNull : kIsNotNull, 0, 0});
      break;
    default:
      code_.push_back({kUnreachable, 0, 0});
      break;
  }
  // Calls on sub-nodes stop here; only the call on *tree_ goes on to size the stack.
  if (&n != tree_) return;
  // Done: the deepest stack on the straight path is the deepest on any path, since a taken
  // AND/OR jump leaves as many values as the skipped operand would have.
  int sp = 0;
  for (const Instr& in : code_) {
    // Idents and constants push one; IsNull, IsNotNull and kUnreachable leave the count alone;
    // AND/OR (fall-through path) and the binary operators pop one. For the example above the count
    // runs 1, 2, 1, 0, 1, so depth_ is 2.
    if (in.op == kIdent || in.op == kConst) {
      depth_ = std::max(depth_, ++sp);
    } else if (in.op != kIsNull && in.op != kIsNotNull && in.op != kUnreachable) {
      --sp;
    }
  }
}

EvalResult Expression::Evaluate(const FieldTypeMap& types, const FieldValueMap& values) const {
  // Left uninitialised: every slot is written before it is read.
  union Small {
    Small() {}
    Scalar slots[8];
  } small;
  std::vector<Scalar> large;
  Scalar* stack = small.slots;
  // Up to 8 values fit the fixed slots, and only a deeper program uses heap storage sized to
  // depth_.
  if (depth_ > 8) {
    large.resize(static_cast<size_t>(depth_));
    stack = large.data();
  }
  int sp = 0;
  Error err;
  const size_t n = code_.size();
  for (size_t pc = 0; pc < n; ++pc) {
    const Instr& in = code_[pc];
    switch (in.op) {
      case kIdent: {
        const Ident& id = idents_[static_cast<size_t>(in.operand)];
        // The value is written straight into stack[sp], and sp counts it only on success.
        if (!internal::Resolve(id.name, types.Find(id.name, id.hash), values.Find(id.name, id.hash), &stack[sp], &err)) {
          return {{}, err};
        }
        ++sp;
        break;
      }
      case kConst:
        stack[sp++] = constants_[static_cast<size_t>(in.operand)];
        break;
      case kAnd:
      case kOr:
        // When the top value decides, pc is set one before the target because the loop's ++pc
        // follows, and that value stays as the result. In the example, a false a == 1 sets pc to
        // 4, ++pc makes 5 and the loop ends with false; otherwise the value is popped so the rhs
        // code pushes the result.
        if (stack[sp - 1].Truth() == (in.op == kOr)) {
          pc = static_cast<size_t>(in.operand) - 1;
        } else {
          --sp;
        }
        break;
      case kCompare:
      case kBitAnd: {
        // The right operand is popped, but stack[sp] still holds it while the operation reads it.
        --sp;
        // The result replaces the left operand.
        const bool ok = in.op == kCompare ? internal::Compare(in.kind, stack[sp - 1], stack[sp], &stack[sp - 1], &err)
                                          : internal::BitwiseAnd(stack[sp - 1], stack[sp], &stack[sp - 1], &err);
        if (!ok) return {{}, err};
        break;
      }
      case kIsNull:
      case kIsNotNull:
        internal::SetBool(&stack[sp - 1], stack[sp - 1].null() == (in.op == kIsNull));
        break;
      default:
        return {{}, internal::Unreachable()};
    }
  }
  return Finish(stack, sp);
}

// Walks the same tree recursively with Walker instead of running the compiled code; its stack
// starts with room for 8 values.
EvalResult Expression::EvaluateWalk(const FieldTypeMap& types, const FieldValueMap& values) const {
  Walker w{types, values, {}};
  w.stack.reserve(8);
  if (Error err = w.Eval(*tree_)) return {{}, err};
  return Finish(w.stack.data(), static_cast<int>(w.stack.size()));
}

}  // namespace qrvtrace::expression
