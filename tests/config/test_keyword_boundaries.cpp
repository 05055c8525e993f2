// A keyword takes a line only where the line's first word is the keyword:
// lines of keys the reader knows, or of keys a newer viewer knows, must not
// fall to a shorter keyword that they merely begin with.
#include "config/archiv_list.h"
#include "config/config_file.h"
#include "config/keyword_lines.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "tests/kit/process_state.h"

#include <QColor>
#include <QFile>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

void readText(const QByteArray &content) {
  QTemporaryDir dir;
  const QString path = dir.filePath("boundaries.cfg");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
  f.close();
  readConfigFile(false, path.toUtf8().constData());
}

QVariant comparable(const cfg::KeyInfo &k) {
  QVariant v = cfg::keyValue(k);
  if (k.type == cfg::KeyType::StringSet) { // a set's order is not defined
    QStringList l = v.toStringList();
    l.sort();
    v = l;
  }
  return v;
}

// Every key and the globals that keyword lines write besides the keys.
struct Snapshot {
  std::vector<QVariant> keys;
  QVariantList globals;
  static Snapshot take() {
    Snapshot s;
    for (const cfg::KeyInfo &k : cfg::keyTable())
      s.keys.push_back(comparable(k));
    s.globals << servername << second_servername << netz_name << anonym_mode << fullscreen
              << start_position << int(evaluate_permission_pstate_view)
              << int(evaluate_permission_worklist_view) << network_list.size()
              << archivList.archives.size();
    return s;
  }
};

// Names of the keys whose values differ between two snapshots.
QStringList changedKeys(const Snapshot &before, const Snapshot &after) {
  QStringList out;
  for (int i = 0; i < cfg::kKeyCount; ++i)
    if (before.keys[size_t(i)] != after.keys[size_t(i)])
      out << QString::fromLatin1(cfg::keyTable()[size_t(i)].key);
  for (int i = 0; i < before.globals.size(); ++i)
    if (before.globals[i] != after.globals[i])
      out << QStringLiteral("global #%1").arg(i);
  return out;
}

const cfg::KeyInfo &key(const char *name) {
  const cfg::KeyInfo *k = cfg::findKey(QString::fromLatin1(name));
  EXPECT_NE(k, nullptr) << name;
  return *k;
}

// Lines that begin with a keyword but name another key (or a key of a newer
// viewer), with the one key each may change: none for unknown keys.
struct LookAlike {
  const char *line;
  const char *ownKey; // nullptr: no key of this reader
};
const LookAlike kLookAlikes[] = {
    {"offline_sync_interval=5", nullptr},               // "offline"
    {"server_port=1234", nullptr},                      // "server"
    {"cachedir_user=x", "cachedir_user"},               // "cachedir"
    {"netzwerk_title=Foo", "netzwerk_title"},           // "netz"
    {"ris_sync_mode=2", "ris_sync_mode"},               // "ris"
    {"ris_timeout=30", nullptr},                        // "ris"
    {"anonym_export=0", nullptr},                       // "anonym"
    {"dual_screen_mode=1", nullptr},                    // "dual"
    {"tokens_entzerren=1", "tokens_entzerren"},         // "tokens"
    {"casedb_server_name=N", "casedb_server_name"},     // "casedb_server"
    {"casedb_server_backup=B", "casedb_server_backup"}, // "casedb_server"
    {"watch_mprint_wl_aet=A", "watch_mprint_wl_aet"},   // "watch_mprint"
    {"monitor_count=3", nullptr},                       // "monitor"
    {"nogl_fallback=1", nullptr},                       // "nogl"
    {"mammography=1", nullptr},                         // "mammo"
};

TEST(KeywordBoundaries, LookAlikeLinesBeforeAnySectionAreUnrecognised) {
  for (const LookAlike &c : kLookAlikes) {
    SCOPED_TRACE(c.line);
    kit::resetProcessState();
    const Snapshot before = Snapshot::take();
    readText(QByteArray(c.line) + "\n");
    EXPECT_EQ(changedKeys(before, Snapshot::take()), QStringList());
    EXPECT_EQ(unrecognisedConfigLines, QByteArray(c.line) + "\n");
  }
  kit::resetProcessState();
}

TEST(KeywordBoundaries, LookAlikeLinesInAVersion2SettingsSectionReachOnlyTheirOwnKey) {
  for (const LookAlike &c : kLookAlikes) {
    SCOPED_TRACE(c.line);
    kit::resetProcessState();
    const Snapshot before = Snapshot::take();
    readText(QByteArray("[FILE]\nversion=2\n[SETTINGS]\n") + c.line + "\n");
    const QStringList expected =
        c.ownKey ? QStringList{QString::fromLatin1(c.ownKey)} : QStringList();
    EXPECT_EQ(changedKeys(before, Snapshot::take()), expected);
    EXPECT_TRUE(unrecognisedConfigLines.isEmpty()) << unrecognisedConfigLines.constData();
  }
  kit::resetProcessState();
}

TEST(KeywordBoundaries, FamilyKeywordsStillTakeTheirMembers) {
  kit::resetProcessState();
  readText("centerwindow_key_f10 -5 77\ndcmprint_queue=x\nshow_medicad\n");
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty()) << unrecognisedConfigLines.constData();
  EXPECT_EQ(cfg::centerwindow_key_f10, (std::array<int, 2>{-5, 77}));
  EXPECT_EQ(cfg::centerwindow_key_f1, (std::array<int, 2>{35, 80}));
  EXPECT_TRUE(cfg::show_medicad);
  // A keyword with its separator still matches: blank, "=" or end of line.
  kit::resetProcessState();
  readText("offline\nnetz=corvane\nserver host1\n");
  EXPECT_EQ(cfg::work_offline, 2);
  EXPECT_EQ(netz_name, "corvane");
  EXPECT_EQ(servername, "host1");
  kit::resetProcessState();
}

// A value that differs from the key's default, as a line's value text, and
// what the key then holds.
struct Written {
  QByteArray text;
  QVariant value;
};

Written writtenValue(const cfg::KeyInfo &k) {
  const QVariant def = k.builtinDefault();
  switch (k.type) {
  case cfg::KeyType::Bool:
    return def.toBool() ? Written{"false", false} : Written{"true", true};
  case cfg::KeyType::Int:
  case cfg::KeyType::SmallInt: // 77 also lies inside the clamped font and token sizes
    return {"77", 77};
  case cfg::KeyType::Float:
    return {"12.5", QVariant(12.5f)};
  case cfg::KeyType::Double:
    return {"12.5", 12.5};
  case cfg::KeyType::String:
    return {QByteArray("v_") + k.key, QString::fromLatin1(QByteArray("v_") + k.key)};
  case cfg::KeyType::Bytes:
    return {QByteArray("b") + QByteArray::number(k.order),
            QByteArray("b") + QByteArray::number(k.order)};
  case cfg::KeyType::Color:
    return {"#102030", QColor(0x10, 0x20, 0x30)};
  case cfg::KeyType::StringSet:
    return {"A,B", QStringList{"A", "B"}};
  default:
    return {};
  }
}

// Keys no line of a settings section can set: the setter refuses them and no
// keyword stands for them. Their lines are taken and change nothing.
bool notSettableByLine(const cfg::KeyInfo &k) {
  return qstrcmp(k.key, "config_tagging") == 0 || qstrcmp(k.key, "non_image_modalities") == 0;
}

// Every key of the table, written as a line of a version-2 [SETTINGS]
// section, changes its own key and nothing else. List keys are written as
// their element keys, one line per element.
TEST(KeywordBoundaries, EveryKeyLineInAVersion2SettingsSectionReachesItsOwnKey) {
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    SCOPED_TRACE(k.key);
    kit::resetProcessState();
    QByteArray lines;
    QVariant expected;
    if (k.type == cfg::KeyType::List) {
      QVariantList l;
      for (int i = 0; i < k.listSize; ++i) {
        const bool b = !k.builtinDefault().toList().value(i).toBool();
        const QVariant v = k.listElement == cfg::KeyType::Bool ? QVariant(b) : QVariant(60 + i);
        lines += QByteArray(k.key) + '[' + QByteArray::number(i) + "]=" +
                 (k.listElement == cfg::KeyType::Bool ? QByteArray(b ? "true" : "false")
                                                      : QByteArray::number(60 + i)) +
                 '\n';
        l << v;
      }
      expected = l;
    } else {
      const Written w = writtenValue(k);
      lines = QByteArray(k.key) + '=' + w.text + '\n';
      expected = w.value;
    }
    const Snapshot before = Snapshot::take();
    readText("[FILE]\nversion=2\n[SETTINGS]\n" + lines);
    const Snapshot after = Snapshot::take();
    EXPECT_TRUE(unrecognisedConfigLines.isEmpty()) << unrecognisedConfigLines.constData();
    if (notSettableByLine(k)) {
      EXPECT_EQ(changedKeys(before, after), QStringList());
      continue;
    }
    EXPECT_EQ(changedKeys(before, after), QStringList{QString::fromLatin1(k.key)});
    EXPECT_EQ(comparable(k), expected) << comparable(k).toString().toStdString();
  }
  kit::resetProcessState();
}

// The list keys' own keyword forms reach the key they name.
TEST(KeywordBoundaries, WholeListKeyLinesReachTheirOwnKey) {
  for (int n = 1; n <= 11; ++n) {
    const QByteArray name = "centerwindow_key_f" + QByteArray::number(n);
    SCOPED_TRACE(name.constData());
    kit::resetProcessState();
    const Snapshot before = Snapshot::take();
    readText("[FILE]\nversion=2\n[SETTINGS]\n" + name + " " + QByteArray::number(n) + " 999\n");
    EXPECT_EQ(changedKeys(before, Snapshot::take()), QStringList{QString::fromLatin1(name)});
    EXPECT_EQ(cfg::keyValue(key(name.constData())), (QVariantList{n, 999}));
  }
  kit::resetProcessState();
  const Snapshot before = Snapshot::take();
  readText("[FILE]\nversion=2\n[SETTINGS]\nvideorecord_crop=1+2+3+4\n");
  EXPECT_EQ(changedKeys(before, Snapshot::take()), QStringList{"videorecord_crop"});
  EXPECT_EQ(cfg::keyValue(key("videorecord_crop")), (QVariantList{1, 2, 3, 4}));
  kit::resetProcessState();
}

} // namespace
