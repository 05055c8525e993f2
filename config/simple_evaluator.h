// Evaluator of one-line infix expressions over bool, int and double values:
// + - * / < > <= >= == != && || !, parentheses, TRUE, FALSE, decimal numbers
// and named variables resolved by a derived class.
#pragma once

#include <cstdint>

class SimpleEvaluator {
public:
  enum TokenType {
    Plus = 1,
    Minus = 2,
    Multiply = 3,
    Divide = 4,
    Less = 5,
    Greater = 6,
    LessEqual = 7,
    GreaterEqual = 8,
    Equal = 9,
    NotEqual = 10,
    Not = 11,
    Or = 12,
    And = 13,
    OpenParen = 14,
    CloseParen = 15,
    BoolOperand = 16,
    IntOperand = 17,
    DoubleOperand = 18,
    Invalid = 19,
  };
  // Result and variable types.
  enum ValueType { TypeBool = 0, TypeInt = 1, TypeDouble = 2, TypeInvalid = 3 };

  // Longest operand text (the buffer holds one more byte for the NUL).
  static constexpr int kMaxOperandLength = 1023;

  SimpleEvaluator();
  virtual ~SimpleEvaluator();
  SimpleEvaluator(const SimpleEvaluator &) = delete;
  SimpleEvaluator &operator=(const SimpleEvaluator &) = delete;

  // Appends the expression's tokens; false on an invalid operator, an operand
  // that cannot be resolved, is too long or is an int beyond 32 bits. Tokens
  // read before stay pending.
  bool tokenize(const char *expression);
  // Evaluates and consumes the pending tokens. True when a valid result was
  // stored; false on a malformed list or a type error inside parentheses
  // (previous result kept) or on a type error outside them (result becomes
  // invalid). Division by zero and an int result out of
  // range after a mixed int/double step give the invalid result too; int +,
  // -, * wrap around in 32 bits. "&&", "||" and "!" take bool operands only;
  // "!" stands before the operand it inverts.
  bool evaluate();

  int resultType() const;
  bool boolResult() const;
  int intResult() const;
  double doubleResult() const;

  // Resolves an operand that is neither a number nor TRUE/FALSE: writes the
  // value (a bool, int or double in the 8 bytes of value) and its type
  // (0 bool, 1 int, 2 double). The base class knows no names.
  virtual bool lookupVariable(const char *name, int length, void *value, int *type);

private:
  struct Private;
  Private *d;
};
