// The table format: the compiled-in table parses, and faulty rows are
// refused with their line instead of being half applied.
#include "sites/site_table.h"

#include "core/config_record.h"

#include <QHostAddress>
#include <functional>

#include <gtest/gtest.h>

namespace {

TEST(SiteTable, BuiltinTableParsesWithItsGenericEntriesAndLists) {
  const sites::Catalogue &c = sites::builtinCatalogue();
  QStringList names;
  for (const auto &e : c.entries)
    names << (e.prefix ? e.names.at(0) + QLatin1Char('*') : e.names.join(QLatin1Char('/')));
  EXPECT_EQ(names, (QStringList{"messe", "template*", "demo", "fusion", "default", "mpitest",
                                "localhost", "unknown", "dicomdironly", "usb", "search"}));
  for (const char *list : {"preset A", "preset B", "preset C", "preset D", "group standard",
                           "group default_settings", "group web_archive", "group ris",
                           "group case_number", "group pointer", "group image_import"})
    EXPECT_TRUE(c.lists.contains(QString::fromLatin1(list))) << list;
}

// The compiled-in rows name no real site host: every literal address is a
// documentation-range placeholder, the loopback address or a ".invalid" name.
TEST(SiteTable, BuiltinHostsAreDocumentationRangePlaceholders) {
  const auto allowed = [](const QString &text) {
    if (text.isEmpty() || text == QLatin1String("127.0.0.1") ||
        text.endsWith(QLatin1String(".invalid")))
      return true;
    QHostAddress a;
    if (!a.setAddress(text))
      return false; // a host name that could be looked up
    return a.isInSubnet(QHostAddress(QStringLiteral("192.0.2.0")), 24) ||
           a.isInSubnet(QHostAddress(QStringLiteral("198.51.100.0")), 24) ||
           a.isInSubnet(QHostAddress(QStringLiteral("203.0.113.0")), 24);
  };
  int checked = 0;
  std::function<void(const std::vector<sites::Step> &)> walk =
      [&](const std::vector<sites::Step> &steps) {
        for (const sites::Step &s : steps) {
          using K = sites::StepKind;
          if (s.kind == K::Archive || s.kind == K::Backup || s.kind == K::Receiver ||
              s.kind == K::InternetNode || s.kind == K::Burner) {
            if (!s.host.fromServername) {
              EXPECT_TRUE(allowed(s.host.text))
                  << "line " << s.line << ": " << qPrintable(s.host.text);
              ++checked;
            }
          }
          if (s.kind == K::SetKey && s.key->type == cfg::KeyType::String) {
            const QString v = s.value.toString();
            QHostAddress a;
            if (a.setAddress(v)) {
              EXPECT_TRUE(allowed(v)) << "line " << s.line << ": " << qPrintable(v);
              ++checked;
            }
          }
          walk(s.steps);
          walk(s.elseSteps);
        }
      };
  const sites::Catalogue &c = sites::builtinCatalogue();
  for (const auto &e : c.entries)
    walk(e.steps);
  for (const auto &l : c.lists)
    walk(l.steps);
  EXPECT_GT(checked, 10);
}

TEST(SiteTable, FaultyRowsAreRefusedWithTheirLine) {
  struct Case {
    const char *text;
    int line;
    const char *why; // a piece of the message
  };
  const Case cases[] = {
      {"entry sample_a\n  frobnicate 1\nend\n", 2, "unknown step"},
      {"entry sample_a\n  set no_such_key 1\nend\n", 2, "no such key"},
      {"entry sample_a\n  set syslog maybe\nend\n", 2, "not a bool"},
      {"entry sample_a\n  set lupengroesse \"200\"\nend\n", 2, "not a number"},
      {"entry sample_a\n  set ads_server 192.0.2.1\nend\n", 2, "quoted"},
      {"entry sample_a\n  set centerwindow_key_f1 1\nend\n", 2, "takes 2 values"},
      {"entry sample_a\n  set invert_mpr_direction[3] true\nend\n", 2, "has 3 elements"},
      {"entry sample_a\n  set syslog[0] true\nend\n", 2, "not a list"},
      {"entry sample_a\n  set fester_cd_laufwerksbuchstabe \"IJ\"\nend\n", 2, "single character"},
      {"entry sample_a\n  set non_image_modalities \"SR\"\nend\n", 2, "not set by site rows"},
      {"entry sample_a\n  set rechte_system 12\nend\n", 2, "permission system"},
      {"entry sample_a\n  right no_such_right true\nend\n", 2, "no such right"},
      {"entry sample_a\n  tenant \"A\" \"B\"\nend\n", 2, "needs an archive"},
      {"entry sample_a\n  archive \"A\" \"192.0.2.1\" ftp\nend\n", 2, "protocol"},
      {"entry sample_a\n  archive \"A\" \"192.0.2.1\" file\n  proxy \"sample.invalid\"\nend\n", 3,
       "IPv4"},
      {"entry sample_a\n  receiver \"R\" \"192.0.2.1\" 70000 \"A\" \"B\" 0\nend\n", 2, "port"},
      {"entry sample_a\n  fatal \"bad %d\"\nend\n", 2, "%s"},
      {"entry sample_a\n  fatal \"%s and %s\"\nend\n", 2, "%s"},
      {"entry sample_a sample_b\n  if name sample_c\n  end\nend\n", 2, "never match"},
      {"prefix sample_f\n  if name other\n  end\nend\n", 2, "never match"},
      {"entry sample_a\n  if whatever\n  end\nend\n", 2, "unknown condition"},
      {"entry sample_a\n  if key ads_server\n  end\nend\n", 2, "does not fit"},
      {"entry sample_a\n  preset Z\nend\n", 2, "not defined"},
      {"group sample_g\n  archive \"A\" \"192.0.2.1\" file\nend\n", 2, "settings only"},
      {"group standard\nend\n", 1, "defined twice"},
      {"entry sample_a\n  set syslog true\n", 1, "not closed"},
      {"entry sample_a\n  set ads_server \"192.0.2.1\nend\n", 2, "unterminated"},
      {"entry sample_a\n  if name sample_a\n  else extra\n  end\nend\n", 3, "takes no values"},
      {"sample_a\n", 1, "expected entry"},
      {"entry\nend\n", 1, "one or more names"},
  };
  for (const Case &c : cases) {
    sites::Catalogue cat = sites::builtinCatalogue();
    const size_t entries = cat.entries.size();
    const int lists = cat.lists.size();
    QString error;
    EXPECT_FALSE(sites::parseSiteTable(c.text, cat, &error)) << c.text;
    EXPECT_TRUE(error.startsWith(QStringLiteral("line %1:").arg(c.line)))
        << c.text << " -> " << qPrintable(error);
    EXPECT_TRUE(error.contains(QLatin1String(c.why))) << c.text << " -> " << qPrintable(error);
    EXPECT_EQ(cat.entries.size(), entries) << c.text;
    EXPECT_EQ(cat.lists.size(), lists) << c.text;
  }
}

TEST(SiteTable, RowsAreAppendedAfterTheRowsAlreadyHeld) {
  sites::Catalogue cat = sites::builtinCatalogue();
  const size_t before = cat.entries.size();
  QString error;
  ASSERT_TRUE(sites::parseSiteTable("group sample_g\n  group standard\nend\n"
                                    "entry sample_a \"sample_b\" # comment\n"
                                    "  group sample_g\n  set ads_server \"a \\\"q\\\" \\\\ #\"\n"
                                    "end\n",
                                    cat, &error))
      << qPrintable(error);
  ASSERT_EQ(cat.entries.size(), before + 1);
  EXPECT_EQ(cat.entries.back().names, (QStringList{"sample_a", "sample_b"}));
  ASSERT_EQ(cat.entries.back().steps.size(), 2u);
  EXPECT_EQ(cat.entries.back().steps[1].value.toString(), QStringLiteral("a \"q\" \\ #"));
  EXPECT_TRUE(cat.lists.contains(QStringLiteral("group sample_g")));
}

} // namespace
