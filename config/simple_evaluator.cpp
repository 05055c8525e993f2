/*
 * Turns expression text into typed tokens and computes their value by recursive descent.
 * tokenize() resolves numbers, truth words and variables at once, so a variable that changes later
 * does not affect tokens already pending; several calls add to one list until evaluate() takes it
 * all. evaluate() reduces parentheses with a stack of token lists and gives each parenthesis-free
 * list to FlatEvaluation. Type errors travel upwards as an Invalid value, while a malformed list
 * makes the functions return false.
 */
#include "config/simple_evaluator.h"

#include "config/config_file_text.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Only the member that matches type carries meaning; the others keep their defaults. Reading
// intResult() after a double result therefore gives 0, not a converted number.
struct Value {
  int type = SimpleEvaluator::Invalid; // BoolOperand, IntOperand, DoubleOperand or Invalid
  bool b = false;
  int i = 0;
  double d = 0.0;
};

struct Token {
  int type;
  Value value; // operands only
};

Value makeBool(bool b) {
  Value v;
  v.type = SimpleEvaluator::BoolOperand;
  v.b = b;
  return v;
}
Value makeInt(int i) {
  Value v;
  v.type = SimpleEvaluator::IntOperand;
  v.i = i;
  return v;
}
Value makeDouble(double d) {
  Value v;
  v.type = SimpleEvaluator::DoubleOperand;
  v.d = d;
  return v;
}
Value invalid() { return Value(); }

bool isOperand(int type) {
  return type == SimpleEvaluator::BoolOperand || type == SimpleEvaluator::IntOperand ||
         type == SimpleEvaluator::DoubleOperand || type == SimpleEvaluator::Invalid;
}
bool isNumber(const Value &v) {
  return v.type == SimpleEvaluator::IntOperand || v.type == SimpleEvaluator::DoubleOperand;
}
double asDouble(const Value &v) {
  return v.type == SimpleEvaluator::IntOperand ? double(v.i) : v.d;
}

// 32-bit wrap-around without signed overflow.
int wrap(int64_t x) { return int(int32_t(uint32_t(uint64_t(x)))); }

// Spells out the zero divisor because C++ leaves that division undefined: 0/0 gives NaN, 1/0
// infinity and 1/-0.0 negative infinity.
double divide(double a, double b) {
  if (b == 0.0) {
    if (a == 0.0 || std::isnan(a))
      return std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    return (std::signbit(a) != std::signbit(b)) ? -inf : inf;
  }
  return a / b;
}

double applyDouble(int op, double a, double b) {
  switch (op) {
  case SimpleEvaluator::Plus:
    return a + b;
  case SimpleEvaluator::Minus:
    return a - b;
  case SimpleEvaluator::Multiply:
    return a * b;
  default:
    return divide(a, b);
  }
}

// The left operand decides the result type: 7/2 gives 3, 7.0/2 gives 3.5, and 2*1.6 is computed as
// 3.2 and stored as the int 3.
Value arithmetic(int op, const Value &l, const Value &r) {
  if (!isNumber(l) || !isNumber(r))
    return invalid();
  if (l.type == SimpleEvaluator::IntOperand && r.type == SimpleEvaluator::IntOperand) {
    // Widened to 64 bits first: even INT_MIN * INT_MIN is 2^62 and fits, so only wrap() cuts the
    // result down.
    const int64_t a = l.i, b = r.i;
    switch (op) {
    case SimpleEvaluator::Plus:
      return makeInt(wrap(a + b));
    case SimpleEvaluator::Minus:
      return makeInt(wrap(a - b));
    case SimpleEvaluator::Multiply:
      return makeInt(wrap(a * b));
    default:
      // INT_MIN / -1 would be 2147483648, one more than an int holds.
      if (b == 0 || (a == INT_MIN && b == -1))
        return invalid();
      return makeInt(int(a / b));
    }
  }
  if (l.type == SimpleEvaluator::IntOperand) {
    // The left operand's type wins: computed in double, truncated back.
    const double x = applyDouble(op, double(l.i), r.d);
    // Written as a negated range so that NaN fails too. The open bounds still admit 2147483647.9,
    // which truncates to INT_MAX; converting anything beyond them to int would be undefined.
    if (!(x > -2147483649.0 && x < 2147483648.0))
      return invalid();
    return makeInt(int(x));
  }
  return makeDouble(applyDouble(op, l.d, asDouble(r)));
}

template <typename T> bool compareAs(int op, T a, T b) {
  switch (op) {
  case SimpleEvaluator::Less:
    return a < b;
  case SimpleEvaluator::Greater:
    return a > b;
  case SimpleEvaluator::LessEqual:
    return a <= b;
  case SimpleEvaluator::GreaterEqual:
    return a >= b;
  case SimpleEvaluator::Equal:
    return a == b;
  default:
    return a != b;
  }
}

// Ints are compared as ints; a mixed pair goes through double, which holds every 32-bit int
// exactly. Bools are not comparable, so TRUE == TRUE is invalid.
Value comparison(int op, const Value &l, const Value &r) {
  if (!isNumber(l) || !isNumber(r))
    return invalid();
  const bool result = l.type == SimpleEvaluator::IntOperand && r.type == SimpleEvaluator::IntOperand
                          ? compareAs<int>(op, l.i, r.i)
                          : compareAs<double>(op, asDouble(l), asDouble(r));
  return makeBool(result);
}

// Both sides are already computed, so nothing is short-circuited: FALSE && 1/0 == 1 is invalid
// although its left side is FALSE.
Value logical(int op, const Value &l, const Value &r) {
  if (l.type != SimpleEvaluator::BoolOperand || r.type != SimpleEvaluator::BoolOperand)
    return invalid();
  return makeBool(op == SimpleEvaluator::And ? (l.b && r.b) : (l.b || r.b));
}

// One flat list (no parentheses left), by precedence: * /, then + -, then the
// comparisons, then && || on one level; each level left to right.
class FlatEvaluation {
public:
  explicit FlatEvaluation(const std::vector<Token> &tokens) : t(tokens) {}

  // False means the token list is malformed; a type error still returns true, with out set to
  // Invalid. "(1)(2)" fails here because the second value stands where an operator belongs.
  bool run(Value &out) {
    if (!logicalLevel(out))
      return false;
    return pos == t.size(); // a token left where an operator belongs
  }

private:
  bool peek(int type) const { return pos < t.size() && t[pos].type == type; }
  bool peekAny(std::initializer_list<int> types) const {
    if (pos >= t.size())
      return false;
    for (int type : types)
      if (t[pos].type == type)
        return true;
    return false;
  }

  // An operand with at most one prefix: a sign at the list's start or after
  // "*" and "/", or a "!" wherever an operand stands.
  bool operand(bool signAllowed, Value &out) {
    int prefix = 0;
    if (pos < t.size() &&
        ((signAllowed && (peek(SimpleEvaluator::Plus) || peek(SimpleEvaluator::Minus))) ||
         peek(SimpleEvaluator::Not)))
      prefix = t[pos++].type;
    if (pos >= t.size() || !isOperand(t[pos].type))
      return false;
    out = t[pos++].value;
    if (prefix == SimpleEvaluator::Minus) {
      // Negated in 64 bits because -INT_MIN does not fit an int; it wraps back to INT_MIN.
      if (out.type == SimpleEvaluator::IntOperand)
        out.i = wrap(-int64_t(out.i));
      else if (out.type == SimpleEvaluator::DoubleOperand)
        out.d = -out.d;
      else
        out = invalid();
    } else if (prefix == SimpleEvaluator::Not) {
      out = out.type == SimpleEvaluator::BoolOperand ? makeBool(!out.b) : invalid();
    }
    return true;
  }

  // pos is 0 only for the first operand of a list. So "-2+3" and "2*-3" parse and "2+-3" does not,
  // while "2+(-3)" does, since the parentheses form a list of their own.
  bool multiplicative(Value &out) {
    if (!operand(pos == 0, out))
      return false;
    while (peekAny({SimpleEvaluator::Multiply, SimpleEvaluator::Divide})) {
      const int op = t[pos++].type;
      Value r;
      if (!operand(true, r))
        return false;
      out = arithmetic(op, out, r);
    }
    return true;
  }

  // Reads a whole product on each side, so 1+2*3 adds 1 and 6. Folding into out at each step keeps
  // the order left to right: 7-2-1 becomes 5-1, then 4.
  bool additive(Value &out) {
    if (!multiplicative(out))
      return false;
    while (peekAny({SimpleEvaluator::Plus, SimpleEvaluator::Minus})) {
      const int op = t[pos++].type;
      Value r;
      if (!multiplicative(r))
        return false;
      out = arithmetic(op, out, r);
    }
    return true;
  }

  // A chain such as 1<2<3 is invalid: the first step gives a bool, which the second step cannot
  // compare.
  bool comparisonLevel(Value &out) {
    if (!additive(out))
      return false;
    while (peekAny({SimpleEvaluator::Less, SimpleEvaluator::Greater, SimpleEvaluator::LessEqual,
                    SimpleEvaluator::GreaterEqual, SimpleEvaluator::Equal,
                    SimpleEvaluator::NotEqual})) {
      const int op = t[pos++].type;
      Value r;
      if (!additive(r))
        return false;
      out = comparison(op, out, r);
    }
    return true;
  }

  // As && and || share this level, TRUE || FALSE && FALSE is (TRUE || FALSE) && FALSE, which is
  // FALSE.
  bool logicalLevel(Value &out) {
    if (!comparisonLevel(out))
      return false;
    while (peekAny({SimpleEvaluator::And, SimpleEvaluator::Or})) {
      const int op = t[pos++].type;
      Value r;
      if (!comparisonLevel(r))
        return false;
      out = logical(op, out, r);
    }
    return true;
  }

  // Refers to the caller's list, which must outlive this object; evaluateFlat() uses it only
  // within one call.
  const std::vector<Token> &t;
  // Next unread token. It only moves forward, and each level leaves it on the first token it
  // cannot use.
  size_t pos = 0;
};

bool evaluateFlat(const std::vector<Token> &tokens, Value &out) {
  if (tokens.empty())
    return false;
  return FlatEvaluation(tokens).run(out);
}

// Digits only, after an optional "-": exactly the 32-bit range; atoi would
// give an undefined value beyond it.
bool intOperand(const char *digits, bool negative, Value &out) {
  long long magnitude = 0;
  for (const char *p = digits; *p; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    // Checked after each digit, so magnitude stays below 2.2e10 and cannot overflow however long
    // the text is. 2147483648 itself passes because it is valid as a negative number.
    if (magnitude > 2147483648LL)
      return false;
  }
  const long long n = negative ? -magnitude : magnitude;
  if (n > INT_MAX)
    return false;
  out = makeInt(int(n));
  return true;
}

// A name the derived class resolves into 8 raw bytes and a value type.
bool variableOperand(SimpleEvaluator &e, const std::string &name, Value &out) {
  // Zeroed bytes and type -1 cover a lookup that returns true without filling them in: an unset
  // type ends in the last branch and is refused.
  unsigned char raw[8] = {};
  int type = -1;
  if (!e.lookupVariable(name.c_str(), int(name.size()), raw, &type))
    return false;
  if (type == SimpleEvaluator::TypeBool) {
    bool b;
    // Copied rather than read through a cast pointer, which would break the alignment and aliasing
    // rules.
    std::memcpy(&b, raw, sizeof b);
    out = makeBool(b);
  } else if (type == SimpleEvaluator::TypeInt) {
    int i;
    std::memcpy(&i, raw, sizeof i);
    out = makeInt(i);
  } else if (type == SimpleEvaluator::TypeDouble) {
    double x;
    std::memcpy(&x, raw, sizeof x);
    out = makeDouble(x);
  } else {
    return false;
  }
  return true;
}

// The value of an operand's text: a number, TRUE, FALSE or a variable.
bool operandValue(SimpleEvaluator &e, const std::string &operand, Value &out) {
  const char *text = operand.c_str();
  const char *rest = text[0] == '-' ? text + 1 : text;
  // Text made only of digits, '.', 'E' and 'e' counts as a number, so a variable name needs at
  // least one other character to reach lookupVariable().
  bool numeric = true, digitsOnly = true;
  for (const char *p = rest; *p; ++p) {
    const bool digit = *p >= '0' && *p <= '9';
    digitsOnly = digitsOnly && digit;
    numeric = numeric && (digit || *p == '.' || *p == 'E' || *p == 'e');
  }
  if (numeric && digitsOnly)
    return intOperand(rest, rest != text, out);
  if (numeric) {
    out = makeDouble(cfgtext::atofC(text));
    return true;
  }
  if (operand == "TRUE" || operand == "FALSE") {
    out = makeBool(operand == "TRUE");
    return true;
  }
  return variableOperand(e, operand, out);
}

// Two-character operators before the one-character ones they begin with.
const struct {
  const char *text;
  int type;
} kOperators[] = {
    {"<=", SimpleEvaluator::LessEqual}, {">=", SimpleEvaluator::GreaterEqual},
    {"!=", SimpleEvaluator::NotEqual},  {"==", SimpleEvaluator::Equal},
    {"&&", SimpleEvaluator::And},       {"||", SimpleEvaluator::Or},
    {"+", SimpleEvaluator::Plus},       {"-", SimpleEvaluator::Minus},
    {"*", SimpleEvaluator::Multiply},   {"/", SimpleEvaluator::Divide},
    {"(", SimpleEvaluator::OpenParen},  {")", SimpleEvaluator::CloseParen},
    {"<", SimpleEvaluator::Less},       {">", SimpleEvaluator::Greater},
    {"!", SimpleEvaluator::Not},
};

// The operator that starts at p and how many characters it takes; 0 for a
// character of an operand, -1 for a single "=", "&" or "|".
int operatorAt(const char *p, int &length) {
  // The first match wins. With "<" ahead of "<=", the text "a<=1" would leave a single "=" behind
  // and be rejected.
  for (const auto &o : kOperators) {
    const size_t n = std::strlen(o.text);
    if (std::strncmp(p, o.text, n) == 0) {
      length = int(n);
      return o.type;
    }
  }
  return (*p == '=' || *p == '&' || *p == '|') ? -1 : 0;
}

// Moves a finished operand text into the pending tokens as its value.
bool pushOperand(SimpleEvaluator &e, std::vector<Token> &pending, std::string &operand) {
  // Normal between two neighbouring operators, as in ")*" or "((", so it is not an error.
  if (operand.empty())
    return true;
  Value v;
  if (!operandValue(e, operand, v))
    return false;
  pending.push_back(Token{v.type, v});
  operand.clear();
  return true;
}

} // namespace

struct SimpleEvaluator::Private {
  // Grows over any number of tokenize() calls; only evaluate() empties it.
  std::vector<Token> pending;
  // Starts as Invalid, so resultType() gives TypeInvalid until an evaluation stores something.
  Value result;
};

SimpleEvaluator::SimpleEvaluator() : d(new Private) {}

SimpleEvaluator::~SimpleEvaluator() { delete d; }

bool SimpleEvaluator::lookupVariable(const char *, int, void *, int *) { return false; }

bool SimpleEvaluator::tokenize(const char *expression) {
  if (!expression)
    return true;
  std::string operand;
  for (const char *p = expression; *p; ++p) {
    // A blank does not end an operand; only an operator or the end of the text does.
    if (*p == ' ' || *p == '\t')
      continue;
    int length = 1;
    const int type = operatorAt(p, length);
    if (type < 0)
      return false;
    if (type == 0) {
      if (int(operand.size()) >= kMaxOperandLength)
        return false;
      operand += *p;
      continue;
    }
    if (!pushOperand(*this, d->pending, operand))
      return false;
    d->pending.push_back(Token{type, Value()});
    // The loop adds one itself, so only the rest of a two-character operator is skipped here.
    p += length - 1;
  }
  // The last operand has no operator after it to push it.
  return pushOperand(*this, d->pending, operand);
}

bool SimpleEvaluator::evaluate() {
  std::vector<Token> tokens;
  // Taken out before any check, so a failed expression cannot leak into the next one. This is also
  // how tokens left by a failed tokenize() are dropped.
  tokens.swap(d->pending);
  if (tokens.empty())
    return false;

  // Parenthesised parts from the inside out with an explicit stack, so deep
  // nesting costs memory, never call depth.
  std::vector<std::vector<Token>> levels(1);
  // For 2*(3+4) the outer list holds 2 and *, the "(" opens a second list that collects 3+4, and
  // the ")" replaces that list by the value 7, leaving 2*7.
  for (const Token &tok : tokens) {
    if (tok.type == OpenParen) {
      levels.emplace_back();
    } else if (tok.type == CloseParen) {
      if (levels.size() < 2)
        return false; // ")" without "("
      Value part;
      // "()", a malformed part, or a type error inside it: the whole
      // expression fails and the previous result stays.
      if (!evaluateFlat(levels.back(), part) || part.type == Invalid)
        return false;
      levels.pop_back();
      levels.back().push_back(Token{part.type, part});
    } else {
      levels.back().push_back(tok);
    }
  }
  if (levels.size() != 1)
    return false; // "(" without ")"
  Value result;
  if (!evaluateFlat(levels[0], result))
    return false;
  // Stored even when Invalid, so the result of an earlier expression is not mistaken for this one.
  d->result = result;
  return result.type != Invalid;
}

int SimpleEvaluator::resultType() const {
  switch (d->result.type) {
  case BoolOperand:
    return TypeBool;
  case IntOperand:
    return TypeInt;
  case DoubleOperand:
    return TypeDouble;
  default:
    return TypeInvalid;
  }
}

bool SimpleEvaluator::boolResult() const { return d->result.b; }

int SimpleEvaluator::intResult() const { return d->result.i; }

double SimpleEvaluator::doubleResult() const { return d->result.d; }
