/*
 * Parses the text form of the site table into a Catalogue of entries and named lists. The text is
 * first cut into lines of tokens; then a recursive descent over those lines turns each keyword
 * line into a Step, with blocks closed by "end" and rules nesting further blocks. Keys, rights,
 * list names and value ranges are checked here, so that the code running the steps can rely on
 * them. Results are collected inside the parser and reach the caller's catalogue only after the
 * whole text has been accepted. The compiled-in table goes through the same path once, on first
 * use, and an error in it ends the program.
 */
#include "sites/site_table.h"

#include "config/permissions.h"
#include "core/config_record.h"

#include <QHostAddress>
#include <QtGlobal>

namespace sites {

namespace {

// The quoted flag is kept because quoting changes the meaning: a quoted "5" is text and is refused
// as a number, and a quoted "end" does not close a block.
struct Token {
  QByteArray text;
  bool quoted = false;
};

// One source line with at least one token. The number counts from 1 in the source text, blank
// lines included, and is used in error messages.
struct Line {
  int number = 0;
  std::vector<Token> tokens;
};

// List is the body of a preset or group, which may hold settings only; Entry allows every step.
enum class Mode { Entry, List };

// Which archive the field steps (backup, tenant, ...) at a point of an entry
// would change: none yet, the one the last archive step surely made, or one
// that depends on a rule (an archive a rule may have left out).
enum class LastArchive { None, Sure, Unsure };

// Holds the state of a single parse, and pos_ and error_ are never reset, so a new object is
// needed for each text.
class Parser {
public:
  Parser(const Catalogue &known) : known_(known) {}

  bool run(const QByteArray &text, Catalogue &out);
  QString error() const { return error_; }

private:
  bool tokenize(const QByteArray &text);
  bool fail(int line, const QString &message);
  bool parseBlock(Mode mode, std::vector<Step> &out, QByteArray *terminator,
                  const QList<QByteArray> &terminators);
  struct StepSyntax;
  static const StepSyntax *findStepSyntax(const QByteArray &keyword);
  bool parseStep(Mode mode, const Line &line, std::vector<Step> &out);
  bool checkArchiveKnown(const Line &line);
  bool parseRight(const Line &line, Step &step);
  bool parseApply(const Line &line, Step &step);
  bool parseIfStep(const Line &line, Step &step);
  bool parseArchive(const Line &line, Step &step);
  bool parseBackup(const Line &line, Step &step);
  bool parseOneText(const Line &line, Step &step);
  bool parseTenant(const Line &line, Step &step);
  bool parseHouse(const Line &line, Step &step);
  bool parseProxy(const Line &line, Step &step);
  bool parseNoValues(const Line &line, Step &step);
  bool parseReceiver(const Line &line, Step &step);
  bool parseBurner(const Line &line, Step &step);
  bool parseBlacklist(const Line &line, Step &step);
  bool parseAllRights(const Line &line, Step &step);
  bool parseFatal(const Line &line, Step &step);
  bool parseFlag(const Line &line, const Token &token, bool &flag);
  bool parseIf(Mode mode, const Line &line, Step &step);
  bool parseCondition(const Line &line, size_t first, Condition &cond);
  bool parseSet(const Line &line, Step &step);
  bool parseValue(const Line &line, const Token &token, cfg::KeyType type, QVariant &value);
  bool parseHost(const Token &token, HostRef &host);
  bool parseInt(const Line &line, const Token &token, int &value);
  bool expectCount(const Line &line, size_t count);
  bool listKnown(const QString &name) const;

  const Catalogue &known_;
  // Filled by tokenize() and not changed afterwards, so references to a Line stay valid while
  // blocks are parsed recursively.
  std::vector<Line> lines_;
  // Index of the next unread line. Right after parseBlock() succeeds, lines_[pos_ - 1] is the line
  // that closed the block.
  size_t pos_ = 0;
  QString error_;
  // Lists of this text, kept apart from known_ until the whole parse has succeeded.
  QHash<QString, NamedList> newLists_;
  const Entry *entry_ = nullptr; // the entry being parsed, for name checks
  LastArchive lastArchive_ = LastArchive::None;
  int archivesMade_ = 0; // archive steps parsed so far in this entry
};

QString str(const Token &t) { return QString::fromUtf8(t.text); }

// Keeps the first message only, and returns false so that callers can write "return fail(...)".
bool Parser::fail(int line, const QString &message) {
  if (error_.isEmpty())
    error_ = QStringLiteral("line %1: %2").arg(line).arg(message);
  return false;
}

// Splits the text into words and quoted texts. For example, the line: set k "a b" # note becomes
// three tokens, set, k and the quoted a b; the comment is dropped.
bool Parser::tokenize(const QByteArray &text) {
  const QList<QByteArray> raw = text.split('\n');
  for (int i = 0; i < raw.size(); ++i) {
    const QByteArray &src = raw.at(i);
    Line line;
    line.number = i + 1;
    int p = 0;
    const int n = src.size();
    while (p < n) {
      const char c = src.at(p);
      // Carriage returns count as blanks, so text with Windows line ends parses the same way.
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p;
      } else if (c == '#') {
        break;
      } else if (c == '"') {
        Token t;
        t.quoted = true;
        ++p;
        bool closed = false;
        while (p < n) {
          char d = src.at(p++);
          if (d == '"') {
            closed = true;
            break;
          }
          if (d == '\\') {
            // A backslash as the last character leaves the text open, which is reported below as
            // unterminated.
            if (p >= n)
              break;
            const char e = src.at(p++);
            switch (e) {
            case 'n':
              d = '\n';
              break;
            case 't':
              d = '\t';
              break;
            case '\\':
              d = '\\';
              break;
            case '"':
              d = '"';
              break;
            default:
              return fail(line.number, QStringLiteral("unknown escape \\%1").arg(QChar(e)));
            }
          }
          t.text.append(d);
        }
        if (!closed)
          return fail(line.number, QStringLiteral("unterminated text"));
        line.tokens.push_back(t);
      } else {
        Token t;
        const int from = p;
        // A quote or # also ends a bare word, so a"b" gives two tokens, a and the quoted b.
        while (p < n && src.at(p) != ' ' && src.at(p) != '\t' && src.at(p) != '\r' &&
               src.at(p) != '"' && src.at(p) != '#')
          ++p;
        t.text = src.mid(from, p - from);
        line.tokens.push_back(std::move(t));
      }
    }
    // Lines without tokens are dropped here; the parsing code reads tokens[0] without checking and
    // depends on this.
    if (!line.tokens.empty())
      lines_.push_back(std::move(line));
  }
  return true;
}

// The count includes the keyword, while the message leaves it out: a count of 4 reports "takes 3
// values".
bool Parser::expectCount(const Line &line, size_t count) {
  if (line.tokens.size() != count)
    return fail(line.number,
                QStringLiteral("'%1' takes %2 values").arg(str(line.tokens[0])).arg(count - 1));
  return true;
}

// Decimal only. Text that is not fully a number or does not fit an int is refused through ok.
bool Parser::parseInt(const Line &line, const Token &token, int &value) {
  bool ok = false;
  value = token.text.toInt(&ok);
  if (!ok || token.quoted)
    return fail(line.number, QStringLiteral("not a number: %1").arg(str(token)));
  return true;
}

// Only the bare word $servername refers to the global server name; in quotes it is an ordinary
// host text. There is no failing case, so callers ignore the result.
bool Parser::parseHost(const Token &token, HostRef &host) {
  if (!token.quoted && token.text == "$servername") {
    host.fromServername = true;
    host.text.clear();
  } else {
    host.fromServername = false;
    host.text = str(token);
  }
  return true;
}

bool Parser::listKnown(const QString &name) const {
  return known_.lists.contains(name) || newLists_.contains(name);
}

// Turns one token into a value of the given key type. Quoting is strict: String and Bytes need
// quotes, Bool and the number types refuse them, and SmallInt takes both forms with different
// meanings.
bool Parser::parseValue(const Line &line, const Token &token, cfg::KeyType type, QVariant &value) {
  using cfg::KeyType;
  bool ok = false;
  switch (type) {
  case KeyType::Bool:
    if (!token.quoted && (token.text == "true" || token.text == "1"))
      value = true;
    else if (!token.quoted && (token.text == "false" || token.text == "0"))
      value = false;
    else
      return fail(line.number, QStringLiteral("not a bool: %1").arg(str(token)));
    return true;
  case KeyType::Int: {
    int v = 0;
    if (!parseInt(line, token, v))
      return false;
    value = v;
    return true;
  }
  case KeyType::SmallInt: {
    // A quoted single character stands for its character code.
    if (token.quoted) {
      // A quoted "A" gives 65, the same as the bare number 65. Only codes up to 127 pass, which
      // keeps the result within the range that is checked below for numbers.
      if (token.text.size() != 1 || static_cast<unsigned char>(token.text.at(0)) > 127)
        return fail(line.number, QStringLiteral("not a single character: %1").arg(str(token)));
      value = int(token.text.at(0));
      return true;
    }
    int v = 0;
    if (!parseInt(line, token, v))
      return false;
    if (v < -128 || v > 127)
      return fail(line.number, QStringLiteral("out of range: %1").arg(v));
    value = v;
    return true;
  }
  case KeyType::Float: {
    const float v = token.text.toFloat(&ok);
    if (!ok || token.quoted)
      return fail(line.number, QStringLiteral("not a number: %1").arg(str(token)));
    value = v;
    return true;
  }
  case KeyType::Double: {
    const double v = token.text.toDouble(&ok);
    if (!ok || token.quoted)
      return fail(line.number, QStringLiteral("not a number: %1").arg(str(token)));
    value = v;
    return true;
  }
  case KeyType::String:
    if (!token.quoted)
      return fail(line.number, QStringLiteral("text values are quoted: %1").arg(str(token)));
    // String values are decoded from UTF-8, whereas the Bytes case below keeps the raw bytes.
    value = str(token);
    return true;
  case KeyType::Bytes:
    if (!token.quoted)
      return fail(line.number, QStringLiteral("text values are quoted: %1").arg(str(token)));
    value = token.text;
    return true;
  default:
    return fail(line.number, QStringLiteral("keys of this type are not set by site rows"));
  }
}

// Handles three forms: a plain key with one value, a list key with all its values, and one list
// element written as key[index]. rechte_system is treated apart, since it becomes a step kind of
// its own.
bool Parser::parseSet(const Line &line, Step &step) {
  if (line.tokens.size() < 3)
    return fail(line.number, QStringLiteral("'set' takes a key and a value"));
  QByteArray name = line.tokens[1].text;
  int index = -1;
  const int bracket = name.indexOf('[');
  if (bracket > 0 && name.endsWith(']')) {
    bool ok = false;
    // For name[2] the bracket is at 4 and the size is 7, so one character is taken from position
    // 5, giving index 2. An empty or negative index is refused.
    index = name.mid(bracket + 1, name.size() - bracket - 2).toInt(&ok);
    if (!ok || index < 0)
      return fail(line.number, QStringLiteral("bad element index in %1").arg(str(line.tokens[1])));
    name = name.left(bracket);
  }
  // Tested before the key lookup, so this name without an index never reaches findKey().
  if (name == "rechte_system" && index < 0) {
    if (!expectCount(line, 3))
      return false;
    // Replaces the SetKey kind that parseStep() has put in from the keyword table.
    step.kind = StepKind::SetRechteSystem;
    if (!parseInt(line, line.tokens[2], step.rechteSystem))
      return false;
    if (step.rechteSystem < 0 || step.rechteSystem > 11)
      return fail(line.number,
                  QStringLiteral("no such permission system: %1").arg(step.rechteSystem));
    return true;
  }
  const cfg::KeyInfo *key = cfg::findKey(QString::fromUtf8(name));
  if (!key)
    return fail(line.number, QStringLiteral("no such key: %1").arg(QString::fromUtf8(name)));
  step.kind = StepKind::SetKey;
  step.key = key;
  step.listIndex = index;
  if (key->type == cfg::KeyType::List) {
    if (index >= 0) {
      // Indexes start at 0, so a list of 3 elements accepts 0 to 2.
      if (index >= key->listSize)
        return fail(
            line.number,
            QStringLiteral("%1 has %2 elements").arg(QString::fromUtf8(name)).arg(key->listSize));
      if (!expectCount(line, 3))
        return false;
      return parseValue(line, line.tokens[2], key->listElement, step.value);
    }
    // The 2 stands for the word "set" and the key: a list of 3 elements needs 5 tokens. Too few
    // values are an error, so no element is silently left as it was.
    if (line.tokens.size() != size_t(key->listSize) + 2)
      return fail(
          line.number,
          QStringLiteral("%1 takes %2 values").arg(QString::fromUtf8(name)).arg(key->listSize));
    QVariantList values;
    for (int i = 0; i < key->listSize; ++i) {
      QVariant v;
      if (!parseValue(line, line.tokens[size_t(i) + 2], key->listElement, v))
        return false;
      values.append(v);
    }
    // Stored as one list value with listIndex at -1, which makes setKey() write the elements one
    // by one.
    step.value = values;
    return true;
  }
  if (index >= 0)
    return fail(line.number, QStringLiteral("%1 is not a list").arg(QString::fromUtf8(name)));
  if (!expectCount(line, 3))
    return false;
  return parseValue(line, line.tokens[2], key->type, step.value);
}

// Reads a condition that starts at token "first" and must reach to the end of the line. A leading
// bare "not" inverts the result.
bool Parser::parseCondition(const Line &line, size_t first, Condition &cond) {
  size_t i = first;
  const auto &t = line.tokens;
  if (i < t.size() && !t[i].quoted && t[i].text == "not") {
    cond.negate = true;
    ++i;
  }
  if (i >= t.size())
    return fail(line.number, QStringLiteral("missing condition"));
  const QByteArray kind = t[i].text;
  // For: if not subnet A M there are 5 tokens and i is 2, so 2 values remain, as subnet requires.
  const size_t args = t.size() - i - 1;
  auto need = [&](size_t n) {
    if (args != n)
      return fail(
          line.number,
          QStringLiteral("condition '%1' takes %2 values").arg(QString::fromUtf8(kind)).arg(n));
    return true;
  };
  if (kind == "name") {
    if (!need(1))
      return false;
    // entry_ is set whenever this is reached, because rules are refused in presets and groups and
    // so occur inside entries only.
    cond.kind = CondKind::Name;
    cond.text = str(t[i + 1]);
    // A name the entry cannot have been selected by would never hold.
    const bool possible = entry_->prefix ? cond.text.startsWith(entry_->names.at(0))
                                         : entry_->names.contains(cond.text);
    if (!possible)
      return fail(line.number,
                  QStringLiteral("name %1 can never match in this entry").arg(cond.text));
  } else if (kind == "subnet") {
    if (!need(2))
      return false;
    cond.kind = CondKind::Subnet;
    cond.text = str(t[i + 1]);
    cond.mask = str(t[i + 2]);
  } else if (kind == "login_prefix") {
    if (!need(1))
      return false;
    cond.kind = CondKind::LoginPrefix;
    cond.text = str(t[i + 1]);
  } else if (kind == "in_group") {
    if (!need(1))
      return false;
    cond.kind = CondKind::Group;
    cond.text = str(t[i + 1]);
  } else if (kind == "key" || kind == "empty") {
    if (!need(1))
      return false;
    cond.kind = kind == "key" ? CondKind::KeyTrue : CondKind::KeyEmpty;
    cond.key = cfg::findKey(str(t[i + 1]));
    if (!cond.key)
      return fail(line.number, QStringLiteral("no such key: %1").arg(str(t[i + 1])));
    // holds() casts the raw storage of the key to the type implied here, so a key of another type
    // must be stopped at this point.
    const bool fits = cond.kind == CondKind::KeyTrue ? cond.key->type == cfg::KeyType::Bool
                                                     : (cond.key->type == cfg::KeyType::String ||
                                                        cond.key->type == cfg::KeyType::Bytes);
    if (!fits)
      return fail(line.number, QStringLiteral("condition '%1' does not fit the type of %2")
                                   .arg(QString::fromUtf8(kind), str(t[i + 1])));
  } else if (kind == "servername_null" || kind == "servername_empty" || kind == "override_empty") {
    if (!need(0))
      return false;
    cond.kind = kind == "servername_null"    ? CondKind::ServernameNull
                : kind == "servername_empty" ? CondKind::ServernameEmpty
                                             : CondKind::OverrideEmpty;
  } else {
    return fail(line.number, QStringLiteral("unknown condition: %1").arg(QString::fromUtf8(kind)));
  }
  return true;
}

// Parses a rule up to and including its closing "end", and works out which archive the field steps
// behind it would change. Example: an archive stands before the rule and only the then branch adds
// another. The state becomes Unsure, and a later backup line is refused. If both branches add one,
// the state is Sure.
bool Parser::parseIf(Mode mode, const Line &line, Step &step) {
  step.kind = StepKind::If;
  if (!parseCondition(line, 1, step.cond))
    return false;
  const LastArchive before = lastArchive_;
  // What a branch leaves for the steps behind the rule: whether it goes on
  // at all (a fatal step ends the program), whether it made an archive, and
  // which archive its field steps would change at its end.
  struct Branch {
    bool goesOn;
    bool made;
    LastArchive last;
  };
  // archivesMade_ only grows within an entry, so comparing it with the count at the start of the
  // branch also finds archives made in nested rules. A branch counts as ending the program only if
  // its last step is itself a fatal step.
  const auto branch = [&](const std::vector<Step> &steps, int madeBefore) {
    return Branch{steps.empty() || steps.back().kind != StepKind::Fatal, archivesMade_ > madeBefore,
                  lastArchive_};
  };
  int madeBefore = archivesMade_;
  QByteArray term;
  if (!parseBlock(mode, step.steps, &term, {"elif", "else", "end"}))
    return false;
  const Branch thenBranch = branch(step.steps, madeBefore);
  // At run time only one branch is executed, so the else side must start from the state before the
  // rule, not from what the then side left.
  lastArchive_ = before;
  madeBefore = archivesMade_;
  // The chain if A, elif B, else C, end becomes an If on A whose elseSteps hold a single If on B,
  // whose own elseSteps hold C.
  if (term == "elif") {
    // elif is an if inside the else branch; it consumes the closing end.
    const Line &elif = lines_[pos_ - 1];
    Step nested;
    nested.line = elif.number;
    // The nested call leaves lastArchive_ and archivesMade_ as they stand after the whole rest of
    // the chain, which is what elseBranch below needs.
    if (!parseIf(mode, elif, nested))
      return false;
    step.elseSteps.push_back(std::move(nested));
  } else if (term == "else") {
    const Line &elseLine = lines_[pos_ - 1];
    if (elseLine.tokens.size() != 1)
      return fail(elseLine.number, QStringLiteral("'else' takes no values"));
    if (!parseBlock(mode, step.elseSteps, &term, {"end"}))
      return false;
  }
  // Without an else the branch is empty: it goes on, made nothing and keeps the state from before.
  // An archive in a lone if therefore ends up as Unsure.
  const Branch elseBranch = branch(step.elseSteps, madeBefore);

  // Field steps behind the rule are only sure of their archive when every
  // branch that goes on made its own archive, surely.
  bool anyMade = false, allSure = true, anyGoesOn = false;
  for (const Branch &b : {thenBranch, elseBranch}) {
    if (!b.goesOn)
      continue;
    anyGoesOn = true;
    anyMade = anyMade || b.made;
    allSure = allSure && b.made && b.last == LastArchive::Sure;
  }
  // If no surviving branch added an archive, the one from before the rule is still the target.
  if (!anyGoesOn || !anyMade)
    lastArchive_ = before;
  else
    lastArchive_ = allSure ? LastArchive::Sure : LastArchive::Unsure;
  return true;
}

// One step keyword: its handler, the kind it makes (a handler may choose
// another), whether presets and setting groups may hold it, and whether it
// changes a field of the archive made last.
struct Parser::StepSyntax {
  const char *keyword;
  bool (Parser::*parse)(const Line &, Step &);
  StepKind kind;
  bool setting;
  bool archiveField;
};

// Returns null for an unknown keyword. The table is static, so the returned pointer stays valid.
const Parser::StepSyntax *Parser::findStepSyntax(const QByteArray &keyword) {
  // preset and group share a handler that puts the keyword into the list name. A new step needs a
  // row here, a handler and a case in Runner::step(); archiveField must be true if the step
  // changes archive_.
  static const StepSyntax table[] = {
      {"set", &Parser::parseSet, StepKind::SetKey, true, false},
      {"right", &Parser::parseRight, StepKind::SetRight, true, false},
      {"preset", &Parser::parseApply, StepKind::Apply, true, false},
      {"group", &Parser::parseApply, StepKind::Apply, true, false},
      {"if", &Parser::parseIfStep, StepKind::If, false, false},
      {"archive", &Parser::parseArchive, StepKind::Archive, false, false},
      {"backup", &Parser::parseBackup, StepKind::Backup, false, true},
      {"cgi_path", &Parser::parseOneText, StepKind::CgiPath, false, true},
      {"tenant", &Parser::parseTenant, StepKind::Tenant, false, true},
      {"default_tenant", &Parser::parseOneText, StepKind::DefaultTenant, false, true},
      {"house", &Parser::parseHouse, StepKind::House, false, true},
      {"proxy", &Parser::parseProxy, StepKind::Proxy, false, true},
      {"cd_archive", &Parser::parseNoValues, StepKind::CdArchive, false, false},
      {"receiver", &Parser::parseReceiver, StepKind::Receiver, false, false},
      {"internet_node", &Parser::parseReceiver, StepKind::InternetNode, false, false},
      {"burner", &Parser::parseBurner, StepKind::Burner, false, false},
      {"blacklist", &Parser::parseBlacklist, StepKind::Blacklist, false, false},
      {"all_rights", &Parser::parseAllRights, StepKind::AllRights, false, false},
      {"refresh_current", &Parser::parseNoValues, StepKind::RefreshCurrent, false, false},
      {"servername_from_override", &Parser::parseNoValues, StepKind::ServernameFromOverride, false,
       false},
      {"fatal", &Parser::parseFatal, StepKind::Fatal, false, false},
  };
  for (const StepSyntax &syntax : table)
    if (keyword == syntax.keyword)
      return &syntax;
  return nullptr;
}

// Looks up the keyword, checks that the step may stand here, and lets its handler fill in the
// rest. The step is added to the block only when all of that succeeds.
bool Parser::parseStep(Mode mode, const Line &line, std::vector<Step> &out) {
  const QByteArray kw = line.tokens[0].text;
  const StepSyntax *syntax = findStepSyntax(kw);
  if (mode == Mode::List && !(syntax && syntax->setting))
    return fail(line.number,
                QStringLiteral("presets and setting groups hold settings only, not '%1'")
                    .arg(QString::fromUtf8(kw)));
  if (!syntax)
    return fail(line.number, QStringLiteral("unknown step: %1").arg(QString::fromUtf8(kw)));
  if (syntax->archiveField && !checkArchiveKnown(line))
    return false;
  Step step;
  step.line = line.number;
  // Set before the handler runs, because parseSet() may replace it.
  step.kind = syntax->kind;
  if (!(this->*syntax->parse)(line, step))
    return false;
  out.push_back(std::move(step));
  return true;
}

bool Parser::checkArchiveKnown(const Line &line) {
  // A field step must never fall to an earlier archive, or be dropped,
  // because a rule left its own archive out.
  const QString kw = str(line.tokens[0]);
  // Each entry starts with None, so a field step cannot reach back to an archive of an earlier
  // entry.
  if (lastArchive_ == LastArchive::None)
    return fail(line.number, QStringLiteral("'%1' needs an archive before it").arg(kw));
  if (lastArchive_ == LastArchive::Unsure)
    return fail(line.number, QStringLiteral("'%1' may belong to an archive that a rule leaves out; "
                                            "put it inside the rule, next to its archive")
                                 .arg(kw));
  return true;
}

bool Parser::parseFlag(const Line &line, const Token &token, bool &flag) {
  QVariant v;
  if (!parseValue(line, token, cfg::KeyType::Bool, v))
    return false;
  flag = v.toBool();
  return true;
}

// The step keeps a pointer to the storage of the right, and the runner later writes 1 or 0 through
// it. A name not found in the table leaves the pointer null and is refused.
bool Parser::parseRight(const Line &line, Step &step) {
  if (!expectCount(line, 3))
    return false;
  const auto &t = line.tokens;
  for (const auto &info : Permissions::rightTable())
    if (t[1].text == info.var)
      step.right = info.storage;
  if (!step.right)
    return fail(line.number, QStringLiteral("no such right: %1").arg(str(t[1])));
  return parseFlag(line, t[2], step.flag);
}

// The list must already be complete at this line. This also stops a list from applying itself,
// since run() registers it only after its block has been read.
bool Parser::parseApply(const Line &line, Step &step) {
  if (!expectCount(line, 2))
    return false;
  // The keyword is part of the name: "preset x" and "group x" are two different lists.
  step.text = str(line.tokens[0]) + QLatin1Char(' ') + str(line.tokens[1]);
  if (!listKnown(step.text))
    return fail(line.number, QStringLiteral("%1 is not defined before this line").arg(step.text));
  return true;
}

bool Parser::parseIfStep(const Line &line, Step &step) {
  // Reached in entries only: presets and groups hold no rules.
  return parseIf(Mode::Entry, line, step);
}

// Takes the archive name, the host and the protocol, in that order.
bool Parser::parseArchive(const Line &line, Step &step) {
  if (!expectCount(line, 4))
    return false;
  const auto &t = line.tokens;
  step.text = str(t[1]);
  parseHost(t[2], step.host);
  if (t[3].text == "file")
    step.protocol = -1;
  else if (t[3].text == "http")
    step.protocol = 0;
  else if (t[3].text == "https")
    step.protocol = 1;
  else
    return fail(line.number, QStringLiteral("protocol is file, http or https: %1").arg(str(t[3])));
  // Sure holds for the steps behind it in the same block; when the block belongs to a rule,
  // parseIf() decides what remains of it afterwards.
  lastArchive_ = LastArchive::Sure;
  ++archivesMade_;
  return true;
}

bool Parser::parseBackup(const Line &line, Step &step) {
  if (!expectCount(line, 2))
    return false;
  parseHost(line.tokens[1], step.host);
  return true;
}

bool Parser::parseOneText(const Line &line, Step &step) {
  if (!expectCount(line, 2))
    return false;
  step.text = str(line.tokens[1]);
  return true;
}

// The first value is decoded as UTF-8 text, the second is kept as raw bytes.
bool Parser::parseTenant(const Line &line, Step &step) {
  if (!expectCount(line, 3))
    return false;
  step.text = str(line.tokens[1]);
  step.bytes = line.tokens[2].text;
  return true;
}

bool Parser::parseHouse(const Line &line, Step &step) {
  // The count is checked first; otherwise tokens[1] might not exist.
  if (!expectCount(line, 2) || !parseInt(line, line.tokens[1], step.houseId))
    return false;
  if (step.houseId <= 0)
    return fail(line.number, QStringLiteral("house numbers are positive"));
  return true;
}

// The text is only checked here, and the runner builds the address from it again. IPv6 addresses
// parse but are refused by the protocol check.
bool Parser::parseProxy(const Line &line, Step &step) {
  if (!parseOneText(line, step))
    return false;
  QHostAddress a;
  if (!a.setAddress(step.text) || a.protocol() != QAbstractSocket::IPv4Protocol)
    return fail(line.number, QStringLiteral("not a dotted IPv4 address: %1").arg(step.text));
  return true;
}

bool Parser::parseNoValues(const Line &line, Step &) { return expectCount(line, 1); }

// Serves both receiver and internet_node, whose kind parseStep() has already set. The six values
// are name, host, port, AE title, own AE title and flags.
bool Parser::parseReceiver(const Line &line, Step &step) {
  if (!expectCount(line, 7))
    return false;
  const auto &t = line.tokens;
  step.text = str(t[1]);
  parseHost(t[2], step.host);
  if (!parseInt(line, t[3], step.port) || !parseInt(line, t[6], step.flags))
    return false;
  if (step.port <= 0 || step.port > 65535)
    return fail(line.number, QStringLiteral("port out of range: %1").arg(step.port));
  step.aeTitle = str(t[4]);
  step.ownAeTitle = str(t[5]);
  return true;
}

bool Parser::parseBurner(const Line &line, Step &step) {
  if (!expectCount(line, 4))
    return false;
  const auto &t = line.tokens;
  step.text = str(t[1]);
  parseHost(t[2], step.host);
  step.jobDir = str(t[3]);
  return true;
}

// The raw key comes first and the text second, the reverse of a tenant line.
bool Parser::parseBlacklist(const Line &line, Step &step) {
  if (!expectCount(line, 3))
    return false;
  step.bytes = line.tokens[1].text;
  step.text = str(line.tokens[2]);
  return true;
}

bool Parser::parseAllRights(const Line &line, Step &step) {
  return expectCount(line, 2) && parseFlag(line, line.tokens[1], step.flag);
}

bool Parser::parseFatal(const Line &line, Step &step) {
  if (!parseOneText(line, step))
    return false;
  // The text is never a format: "%s" alone is replaced by the name.
  const QString rest = QString(step.text).replace(QLatin1String("%s"), QString());
  // Removing each %s must leave no percent sign: "net %s" passes, while "100%" and "%%s" are
  // refused. The count is needed as well, because "%s %s" would pass the first test.
  if (rest.contains(QLatin1Char('%')) || step.text.count(QLatin1String("%s")) > 1)
    return fail(line.number, QStringLiteral("a fatal text holds at most one %s and no other %"));
  return true;
}

// Parses steps until one of the given closing words, reports which one it was, and leaves pos_
// behind that line. A nested rule consumes its own closing line, so an inner "end" never closes
// the outer block.
bool Parser::parseBlock(Mode mode, std::vector<Step> &out, QByteArray *terminator,
                        const QList<QByteArray> &terminators) {
  // The line that opened the block. An unclosed block is noticed only at the end of the text, and
  // this number points back to where it began.
  const int start = pos_ > 0 ? lines_[pos_ - 1].number : 0;
  while (pos_ < lines_.size()) {
    const Line &line = lines_[pos_++];
    const Token &first = line.tokens[0];
    // A closing word that does not fit the block, such as "else" directly in an entry, goes on to
    // parseStep() and is refused there.
    if (!first.quoted && terminators.contains(first.text)) {
      if (first.text == "end" && line.tokens.size() != 1)
        return fail(line.number, QStringLiteral("'end' takes no values"));
      *terminator = first.text;
      return true;
    }
    if (first.quoted)
      return fail(line.number, QStringLiteral("a step begins with a keyword"));
    if (!parseStep(mode, line, out))
      return false;
  }
  return fail(start, QStringLiteral("block is not closed by 'end'"));
}

// Parses the top level, which consists of entry, prefix, preset and group blocks. "out" may be the
// same object as known_, as in parseSiteTable(), so it must stay unchanged until the last block
// has been read.
bool Parser::run(const QByteArray &text, Catalogue &out) {
  if (!tokenize(text))
    return false;
  std::vector<Entry> entries;
  while (pos_ < lines_.size()) {
    const Line &line = lines_[pos_++];
    const auto &t = line.tokens;
    const QByteArray kw = t[0].text;
    QByteArray term;
    if (kw == "preset" || kw == "group") {
      if (!expectCount(line, 2))
        return false;
      const QString name = QString::fromUtf8(kw) + QLatin1Char(' ') + str(t[1]);
      // Covers lists of the given catalogue too, so added text cannot redefine a preset or group
      // that is already there.
      if (listKnown(name))
        return fail(line.number, QStringLiteral("%1 is defined twice").arg(name));
      NamedList list;
      list.preset = kw == "preset";
      if (!parseBlock(Mode::List, list.steps, &term, {"end"}))
        return false;
      newLists_[name] = std::move(list); // insert() would copy every step
    } else if (kw == "entry" || kw == "prefix") {
      Entry entry;
      entry.line = line.number;
      entry.prefix = kw == "prefix";
      if (t.size() < 2 || (entry.prefix && t.size() != 2))
        return fail(line.number, entry.prefix ? QStringLiteral("'prefix' takes one name")
                                              : QStringLiteral("'entry' takes one or more names"));
      for (size_t i = 1; i < t.size(); ++i) {
        // An empty prefix would match every network name and hide all entries behind it.
        if (t[i].text.isEmpty())
          return fail(line.number, QStringLiteral("empty network name"));
        entry.names.append(str(t[i]));
      }
      // Points to a local object, so it is cleared again before the entry is moved away.
      entry_ = &entry;
      lastArchive_ = LastArchive::None;
      archivesMade_ = 0;
      const bool ok = parseBlock(Mode::Entry, entry.steps, &term, {"end"});
      entry_ = nullptr;
      if (!ok)
        return false;
      entries.push_back(std::move(entry));
    } else {
      return fail(
          line.number,
          QStringLiteral("expected entry, prefix, preset or group, not '%1'").arg(str(t[0])));
    }
  }
  // No step can fail from here on. New entries go behind the existing ones, and since the first
  // match wins, an older entry keeps priority over a new one with the same name.
  for (auto &e : entries)
    out.entries.push_back(std::move(e));
  for (auto it = newLists_.begin(); it != newLists_.end(); ++it)
    out.lists[it.key()] = std::move(it.value());
  return true;
}

} // namespace

// Adds the parsed rows to "into", or leaves it unchanged when the text has an error. "error" may
// be null; otherwise it receives the first message, or an empty string on success.
bool parseSiteTable(const QByteArray &text, Catalogue &into, QString *error) {
  Parser parser(into);
  const bool ok = parser.run(text, into);
  if (error)
    *error = ok ? QString() : parser.error();
  return ok;
}

const QByteArray &builtinSiteTableText() {
  static const QByteArray text(
#include "sites/site_table.inc"
  );
  return text;
}

// Parsed once, on the first call, and kept for the rest of the run, so references into it stay
// valid. An error in the compiled-in text ends the program here, before any of its steps has been
// applied.
const Catalogue &builtinCatalogue() {
  static const Catalogue catalogue = [] {
    Catalogue c;
    QString error;
    if (!parseSiteTable(builtinSiteTableText(), c, &error))
      qFatal("site table: %s", qPrintable(error));
    return c;
  }();
  return catalogue;
}

} // namespace sites
