// The readable and the kernel text forms, and the kernel filter check.
#include "pkg/expression/internal.h"
#include "runtime/strings.h"

namespace qrvtrace::expression {
namespace {

using runtime::Error;
using Node = api::Expression;

bool IsLogical(const Node& n) { return n.type() == Node::LOGICAL_AND || n.type() == Node::LOGICAL_OR; }

const char* OperatorText(int kind, bool kernel) {
  switch (kind) {
    case Node::LOGICAL_AND: return kernel ? "&&" : "AND";
    case Node::LOGICAL_OR: return kernel ? "||" : "OR";
    case Node::EQ: return kernel ? "==" : "=";
    case Node::NE: return "!=";
    case Node::LT: return "<";
    case Node::LE: return "<=";
    case Node::GT: return ">";
    case Node::GE: return ">=";
    case Node::LIKE: return kernel ? "~" : "LIKE";
    case Node::BITWISE_AND: return "&";
    default: return "";
  }
}

// The kernel's filter parser has no escapes: a string ends at the next double quote and a
// backslash is an ordinary character. So only texts that print as they are can go there.
bool KernelSafeText(std::string_view s) {
  const std::string quoted = internal::Quote(s);
  return quoted.size() == s.size() + 2 && std::string_view(quoted).substr(1, s.size()) == s;
}

// A LIKE pattern as the kernel's glob reads what LIKE means: only a "*" at either end is a
// wildcard. The kernel takes "*", "?" and "[" anywhere as wildcards, a leading "!" as negation
// and a leading digit as an index, but honours a backslash before any character; a backslash
// also makes it use that glob, where the end stars stay wildcards. The pattern passes
// KernelSafeText, so it holds no backslash or quote of its own.
std::string KernelPattern(std::string_view p) {
  const bool lead = p.starts_with('*');
  const bool trail = p.size() > 1 && p.ends_with('*');
  const std::string_view body = p.substr(lead, p.size() - lead - trail);
  std::string out(lead ? "*" : "");
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool first = i == 0 && !lead;
    if (c == '*' || c == '?' || c == '[' || (first && (c == '!' || (c >= '0' && c <= '9')))) out += '\\';
    out += c;
  }
  if (trail) out += '*';
  return out;
}

std::string NodeText(const Node& n, bool kernel);

std::string Binary(const Node& n, bool kernel, bool paren_lhs, bool paren_rhs) {
  std::string lhs = NodeText(n.binary_op().lhs(), kernel);
  std::string rhs = NodeText(n.binary_op().rhs(), kernel);
  if (paren_lhs) lhs = "(" + lhs + ")";
  if (paren_rhs) rhs = "(" + rhs + ")";
  return lhs + " " + OperatorText(n.type(), kernel) + " " + rhs;
}

std::string NodeText(const Node& n, bool kernel) {
  const Node& lhs = n.binary_op().lhs();
  const Node& rhs = n.binary_op().rhs();
  switch (n.type()) {
    case Node::IDENTIFIER:
      return n.identifier();
    case Node::VALUE:
      return internal::Literal(n.value()).Text();
    case Node::LOGICAL_AND:
    case Node::LOGICAL_OR:
      return Binary(n, kernel, IsLogical(lhs), IsLogical(rhs));
    case Node::NE:
      // The kernel reads a bare bit test as "the masked value is not zero".
      if (kernel && lhs.type() == Node::BITWISE_AND) return NodeText(lhs, kernel);
      return Binary(n, kernel, false, false);
    case Node::LIKE:
      if (kernel && rhs.type() == Node::VALUE && rhs.value().type() == api::STRING &&
          KernelSafeText(rhs.value().string_value())) {
        return NodeText(lhs, kernel) + " ~ \"" + KernelPattern(rhs.value().string_value()) + "\"";
      }
      return Binary(n, kernel, false, false);
    case Node::EQ:
    case Node::LT:
    case Node::LE:
    case Node::GT:
    case Node::GE:
      return Binary(n, kernel, false, false);
    case Node::BITWISE_AND:
      return Binary(n, kernel, false, !kernel && rhs.type() == Node::BITWISE_AND);
    case Node::IS_NULL:
      return kernel ? "" : NodeText(n.unary_op(), kernel) + " IS NULL";
    case Node::IS_NOT_NULL:
      return kernel ? "" : NodeText(n.unary_op(), kernel) + " IS NOT NULL";
    default:
      return "";
  }
}


Error ValidateKernelNode(const Node& n);

bool IsValueOf(const Node& n, bool (*pred)(int32_t)) { return n.type() == Node::VALUE && pred(n.value().type()); }
bool IsStringType(int32_t t) { return t == api::STRING; }

Error ValidateBitwiseAnd(const Node& n) {
  const Node& lhs = n.binary_op().lhs();
  const Node& rhs = n.binary_op().rhs();
  if (lhs.type() != Node::IDENTIFIER) return Error::New("BITWISE-AND lhs must be an identifier");
  if (!IsValueOf(rhs, internal::IsIntegerType)) return Error::New("BITWISE-AND rhs must be an integer value");
  if (Error err = ValidateKernelNode(lhs)) return err;
  return ValidateKernelNode(rhs);
}

Error ValidateKernelTree(const Node& n) {
  return n.type() == Node::BITWISE_AND ? ValidateBitwiseAnd(n) : ValidateKernelNode(n);
}

// The operands of a comparison: a field on the left, a literal that `rhs_ok` accepts on the right.
Error ValidateComparison(const Node& n, bool (*rhs_ok)(int32_t), const char* rhs_error) {
  const Node& lhs = n.binary_op().lhs();
  const Node& rhs = n.binary_op().rhs();
  if (lhs.type() != Node::IDENTIFIER) return Error::New("Comparison lhs must be an identifier");
  if (rhs_ok == nullptr ? rhs.type() != Node::VALUE : !IsValueOf(rhs, rhs_ok)) return Error::New(rhs_error);
  if (Error err = ValidateKernelNode(lhs)) return err;
  return ValidateKernelNode(rhs);
}

Error ValidateKernelNode(const Node& n) {
  const Node& lhs = n.binary_op().lhs();
  const Node& rhs = n.binary_op().rhs();
  switch (n.type()) {
    case Node::IDENTIFIER:
      return {};
    case Node::VALUE: {
      const int32_t t = n.value().type();
      if (t != api::STRING && !internal::IsIntegerType(t)) return Error::New("Value must be string or integer");
      if (t == api::STRING && !KernelSafeText(n.value().string_value())) {
        return Error::New("String value cannot be used in a kernel filter");
      }
      return {};
    }
    case Node::LOGICAL_AND:
    case Node::LOGICAL_OR:
      if (Error err = ValidateKernelTree(lhs)) return err;
      return ValidateKernelTree(rhs);
    case Node::NE:
      if (lhs.type() == Node::BITWISE_AND) {
        if (Error err = ValidateBitwiseAnd(lhs)) return err;
        const api::Value& v = rhs.value();
        const bool zero = rhs.type() == Node::VALUE &&
                          ((internal::IsSignedType(v.type()) && v.signed_value() == 0) ||
                           (internal::IsUnsignedType(v.type()) && v.unsigned_value() == 0));
        if (!zero) return Error::New("Rhs of comparison with bitwise-and must be 0");
        return {};
      }
      return ValidateComparison(n, nullptr, "Comparison rhs must be a value");
    case Node::EQ:
      return ValidateComparison(n, nullptr, "Comparison rhs must be a value");
    case Node::LT:
    case Node::LE:
    case Node::GT:
    case Node::GE:
      return ValidateComparison(n, internal::IsIntegerType, "Comparison rhs must be an integer value");
    case Node::LIKE:
      return ValidateComparison(n, IsStringType, "Comparison rhs must be a string value");
    default:
      return Error::New(runtime::Sprintf("Invalid expression type %d", static_cast<int>(n.type())));
  }
}

}  // namespace

std::string Expression::String() const { return NodeText(*tree_, false); }
std::string Expression::KernelFilterString() const { return NodeText(*tree_, true); }
Error Expression::ValidateKernelFilter() const { return ValidateKernelTree(*tree_); }

}  // namespace qrvtrace::expression
