#include "config/simple_evaluator.h"

#include <QByteArray>
#include <QMap>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Variables of a small table; counts how often the evaluator asked.
class TableEvaluator : public SimpleEvaluator {
public:
  QMap<QByteArray, std::pair<int, double>> vars; // type, value
  int asked = 0;

protected:
  bool lookupVariable(const char *name, int length, void *value, int *type) override {
    ++asked;
    EXPECT_EQ(int(std::strlen(name)), length);
    auto it = vars.find(QByteArray(name, length));
    if (it == vars.end())
      return false;
    *type = it->first;
    if (it->first == TypeBool) {
      const bool b = it->second != 0;
      std::memcpy(value, &b, sizeof b);
    } else if (it->first == TypeInt) {
      const int i = int(it->second);
      std::memcpy(value, &i, sizeof i);
    } else {
      std::memcpy(value, &it->second, sizeof(double));
    }
    return true;
  }
};

enum Outcome { Bool, Int, Double, InvalidResult, EvalFails, TokenizeFails };

struct Case {
  const char *expr;
  Outcome outcome;
  double value; // expected value for Bool (0/1), Int, Double
};

void PrintTo(const Case &c, std::ostream *os) { *os << '"' << c.expr << '"'; }

class Expressions : public testing::TestWithParam<Case> {};

TEST_P(Expressions, EvaluateAsTabled) {
  const Case &c = GetParam();
  TableEvaluator e;
  e.vars["x"] = {SimpleEvaluator::TypeInt, 5};
  e.vars["flag"] = {SimpleEvaluator::TypeBool, 1};
  e.vars["half"] = {SimpleEvaluator::TypeDouble, 0.5};
  if (c.outcome == TokenizeFails) {
    EXPECT_FALSE(e.tokenize(c.expr));
    return;
  }
  ASSERT_TRUE(e.tokenize(c.expr));
  const bool ok = e.evaluate();
  switch (c.outcome) {
  case Bool:
    ASSERT_TRUE(ok);
    ASSERT_EQ(e.resultType(), SimpleEvaluator::TypeBool);
    EXPECT_EQ(e.boolResult(), c.value != 0);
    break;
  case Int:
    ASSERT_TRUE(ok);
    ASSERT_EQ(e.resultType(), SimpleEvaluator::TypeInt);
    EXPECT_EQ(e.intResult(), int(c.value));
    break;
  case Double:
    ASSERT_TRUE(ok);
    ASSERT_EQ(e.resultType(), SimpleEvaluator::TypeDouble);
    EXPECT_DOUBLE_EQ(e.doubleResult(), c.value);
    break;
  case InvalidResult:
    EXPECT_FALSE(ok);
    EXPECT_EQ(e.resultType(), SimpleEvaluator::TypeInvalid);
    break;
  default:
    EXPECT_FALSE(ok);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Expressions,
    testing::Values(
        // precedence and grouping
        Case{"2 + 3 * 4", Int, 14}, Case{"(2 + 3) * 4", Int, 20}, Case{"2 * 3 + 4 * 5", Int, 26},
        Case{"10 - 4 - 3", Int, 3}, Case{"100 / 10 / 5", Int, 2}, Case{"((1))", Int, 1},
        Case{"1 2", Int, 12}, Case{"\t7\t", Int, 7},
        // int, double and mixed arithmetic
        Case{"7 / 2", Int, 3}, Case{"-7 / 2", Int, -3}, Case{"7.0 / 2", Double, 3.5},
        Case{"7 / 2.0", Int, 3}, Case{"1 + 0.9", Int, 1}, Case{"0.5 + 1", Double, 1.5},
        Case{"2.5 * 2.0", Double, 5.0}, Case{"1e3", Double, 1000}, Case{"7.", Double, 7},
        Case{"e", Double, 0}, Case{"..", Double, 0}, Case{"x * half", Int, 2},
        // signs
        Case{"-5 + 2", Int, -3}, Case{"+5", Int, 5}, Case{"2 * -3", Int, -6},
        Case{"2 / -2", Int, -1}, Case{"(-1) - 1", Int, -2}, Case{"2 + -3", EvalFails, 0},
        Case{"x < -1", EvalFails, 0}, Case{"x < (-1)", Bool, 0}, Case{"- -1", EvalFails, 0},
        Case{"-TRUE", InvalidResult, 0}, Case{"+TRUE", Bool, 1},
        // comparisons, one level
        Case{"1 < 2", Bool, 1}, Case{"2 <= 2", Bool, 1}, Case{"3 >= 4", Bool, 0},
        Case{"3 > 2.5", Bool, 1}, Case{"2 == 2.0", Bool, 1}, Case{"1 != 1", Bool, 0},
        Case{"x == 5", Bool, 1}, Case{"1 < 2 == TRUE", InvalidResult, 0},
        Case{"TRUE == TRUE", InvalidResult, 0},
        // logic, left to right without precedence
        Case{"TRUE || FALSE && FALSE", Bool, 0}, Case{"FALSE && TRUE || TRUE", Bool, 1},
        Case{"1 < 2 && 3 < 4", Bool, 1}, Case{"flag && x > 4", Bool, 1}, Case{"!FALSE", Bool, 1},
        Case{"TRUE && !TRUE", Bool, 0}, Case{"!(1 < 2)", Bool, 0}, Case{"!1", InvalidResult, 0},
        Case{"1 && TRUE", InvalidResult, 0}, Case{"TRUE !", EvalFails, 0},
        Case{"TRUE + 1", InvalidResult, 0}, Case{"(TRUE + 1) || TRUE", EvalFails, 0},
        // malformed lists
        Case{"(1", EvalFails, 0}, Case{"1)", EvalFails, 0}, Case{"()", EvalFails, 0},
        Case{"(1)(2)", EvalFails, 0}, Case{"1 +", EvalFails, 0}, Case{"* 2", EvalFails, 0},
        Case{"(1 +) * 2", EvalFails, 0},
        // tokenizer refusals
        Case{"1 = 1", TokenizeFails, 0}, Case{"TRUE & FALSE", TokenizeFails, 0},
        Case{"TRUE | FALSE", TokenizeFails, 0}, Case{"y + 1", TokenizeFails, 0},
        Case{"true", TokenizeFails, 0},
        // limits: no undefined behaviour, a defined answer
        Case{"1 / 0", InvalidResult, 0}, Case{"-2147483647 - 1", Int, -2147483647.0 - 1},
        Case{"2147483647 + 1", Int, -2147483647.0 - 1}, Case{"65536 * 65536", Int, 0},
        Case{"(0 - 2147483647 - 1) / -1", InvalidResult, 0}, Case{"1 / 0.0", InvalidResult, 0},
        Case{"1 * 1e300", InvalidResult, 0}, Case{"1.0 / 0", Double, HUGE_VAL},
        Case{"2147483648", TokenizeFails, 0}, Case{"2147483647", Int, 2147483647},
        Case{"18446744073709551617", TokenizeFails, 0}));

TEST(SimpleEvaluator, BaseClassKnowsNoVariablesButNumbersNeedNoLookup) {
  SimpleEvaluator base;
  EXPECT_FALSE(base.tokenize("x"));
  TableEvaluator e;
  ASSERT_TRUE(e.tokenize("e + 1.5E2"));
  EXPECT_EQ(e.asked, 0);
  ASSERT_TRUE(e.tokenize(""));
  ASSERT_TRUE(e.evaluate());
  EXPECT_DOUBLE_EQ(e.doubleResult(), 150.0);
}

TEST(SimpleEvaluator, VariableOfUnknownTypeFailsTokenize) {
  TableEvaluator e;
  e.vars["odd"] = {7, 0};
  EXPECT_FALSE(e.tokenize("odd"));
}

TEST(SimpleEvaluator, TokenizeAppendsAndEvaluateConsumes) {
  TableEvaluator e;
  ASSERT_TRUE(e.tokenize("2 *"));
  ASSERT_TRUE(e.tokenize("(3 + 4)"));
  ASSERT_TRUE(e.evaluate());
  EXPECT_EQ(e.intResult(), 14);
  // Nothing pending any more: fails and keeps the previous result.
  EXPECT_FALSE(e.evaluate());
  EXPECT_EQ(e.resultType(), SimpleEvaluator::TypeInt);
  EXPECT_EQ(e.intResult(), 14);
  // A malformed list keeps it too and leaves nothing pending behind.
  ASSERT_TRUE(e.tokenize("(1"));
  EXPECT_FALSE(e.evaluate());
  EXPECT_EQ(e.intResult(), 14);
  ASSERT_TRUE(e.tokenize("5"));
  ASSERT_TRUE(e.evaluate());
  EXPECT_EQ(e.intResult(), 5);
  // A type error replaces it with the invalid result.
  ASSERT_TRUE(e.tokenize("TRUE * 2"));
  EXPECT_FALSE(e.evaluate());
  EXPECT_EQ(e.resultType(), SimpleEvaluator::TypeInvalid);
}

// One evaluator through all rows: a failure keeps the previous result, a
// type error outside parentheses replaces it with the invalid one.
TEST(SimpleEvaluator, ResultAcrossASequenceOfEvaluations) {
  struct Step {
    const char *expr;
    bool ok;
    int type;
    double value;
  };
  const Step steps[] = {
      {"6 * 7", true, SimpleEvaluator::TypeInt, 42},
      {"(TRUE + 1) || TRUE", false, SimpleEvaluator::TypeInt, 42},
      {"(1 < 2 == TRUE)", false, SimpleEvaluator::TypeInt, 42},
      {"2 * (1 / 0)", false, SimpleEvaluator::TypeInt, 42},
      {"((-TRUE))", false, SimpleEvaluator::TypeInt, 42},
      {"2.5", true, SimpleEvaluator::TypeDouble, 2.5},
      {"!(TRUE * 2)", false, SimpleEvaluator::TypeDouble, 2.5},
      {"(1 +)", false, SimpleEvaluator::TypeDouble, 2.5},
      {"", false, SimpleEvaluator::TypeDouble, 2.5}, // nothing pending
      {"(1 < 2)", true, SimpleEvaluator::TypeBool, 1},
      {"TRUE * 2", false, SimpleEvaluator::TypeInvalid, 0},
      {"(1) + (2)", true, SimpleEvaluator::TypeInt, 3},
      {"1 < 2 == TRUE", false, SimpleEvaluator::TypeInvalid, 0},
      {"(2 * (TRUE - 1))", false, SimpleEvaluator::TypeInvalid, 0},
  };
  TableEvaluator e;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.expr);
    ASSERT_TRUE(e.tokenize(s.expr));
    EXPECT_EQ(e.evaluate(), s.ok);
    ASSERT_EQ(e.resultType(), s.type);
    if (s.type == SimpleEvaluator::TypeInt) {
      EXPECT_EQ(e.intResult(), int(s.value));
    } else if (s.type == SimpleEvaluator::TypeDouble) {
      EXPECT_DOUBLE_EQ(e.doubleResult(), s.value);
    } else if (s.type == SimpleEvaluator::TypeBool) {
      EXPECT_EQ(e.boolResult(), s.value != 0);
    }
  }
}

TEST(SimpleEvaluator, TokensBeforeAFailureStayPending) {
  TableEvaluator e;
  EXPECT_FALSE(e.tokenize("(1 + 2) = 3"));
  ASSERT_TRUE(e.evaluate()); // "(1 + 2)" was read before the single "="
  EXPECT_EQ(e.intResult(), 3);
}

TEST(SimpleEvaluator, HostileInputIsRefusedWithoutHarm) {
  // Operand text longer than its buffer.
  TableEvaluator e;
  const std::string longOperand(SimpleEvaluator::kMaxOperandLength + 1, '1');
  EXPECT_FALSE(e.tokenize(longOperand.c_str()));
  (void)e.evaluate();
  const std::string longestDouble = "0." + std::string(SimpleEvaluator::kMaxOperandLength - 2, '5');
  ASSERT_TRUE(e.tokenize(longestDouble.c_str()));
  ASSERT_TRUE(e.evaluate());
  EXPECT_NEAR(e.doubleResult(), 0.5555, 1e-4);

  // Deep nesting costs no call depth.
  const int depth = 200000;
  const std::string nested = std::string(depth, '(') + "1" + std::string(depth, ')');
  ASSERT_TRUE(e.tokenize(nested.c_str()));
  ASSERT_TRUE(e.evaluate());
  EXPECT_EQ(e.intResult(), 1);
  const std::string unbalanced = std::string(depth, '(') + "1";
  ASSERT_TRUE(e.tokenize(unbalanced.c_str()));
  EXPECT_FALSE(e.evaluate());

  EXPECT_TRUE(e.tokenize(nullptr));
}

} // namespace
