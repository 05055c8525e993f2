// The table format: the compiled-in table parses, and faulty rows are
// refused with their line instead of being half applied.
#include "sites/site_table.h"

#include "core/config_record.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <functional>

#include <gtest/gtest.h>

namespace {

// The names are compared as one ordered list, so adding, removing, renaming or moving a built-in
// entry means changing this test too.
TEST(SiteTable, BuiltinTableParsesWithItsGenericEntriesAndLists) {
  const sites::Catalogue &c = sites::builtinCatalogue();
  QStringList names;
  // A prefix entry is shown as its first name plus a star, as in "template*", and any other as all
  // its names joined by slashes. An alias added to demo would therefore show up as "demo/alias"
  // and fail the comparison.
  for (const auto &e : c.entries)
    names << (e.prefix ? e.names.at(0) + QLatin1Char('*') : e.names.join(QLatin1Char('/')));
  EXPECT_EQ(names, (QStringList{"messe", "template*", "demo", "fusion", "default", "mpitest",
                                "localhost", "unknown", "dicomdironly", "usb", "search"}));
  // Lists are looked up by kind, space and name, so a preset and a group could share a name. Only
  // presence is tested here; further lists do not fail the test.
  for (const char *list : {"preset A", "preset B", "preset C", "preset D", "group standard",
                           "group default_settings", "group web_archive", "group ris",
                           "group case_number", "group pointer", "group image_import"})
    EXPECT_TRUE(c.lists.contains(QString::fromLatin1(list))) << list;
}

// The compiled-in rows name no real site host: every host-like value (archive
// and backup hosts, receivers, burners, proxies, and texts of keys that
// name a server or look like a host, an address or a URL) is a
// documentation-range address, the loopback address or a ".invalid" name.
bool placeholderHost(const QString &text) {
  // Names have to be accepted before the address parse below, which fails for every name. The
  // suffix test is case-sensitive, and "localhost" does not pass as the loopback address.
  if (text == QLatin1String("127.0.0.1") || text.endsWith(QLatin1String(".invalid")))
    return true;
  QHostAddress a;
  if (!a.setAddress(text))
    return false; // a host name that could be looked up
  return a.isInSubnet(QHostAddress(QStringLiteral("192.0.2.0")), 24) ||
         a.isInSubnet(QHostAddress(QStringLiteral("198.51.100.0")), 24) ||
         a.isInSubnet(QHostAddress(QStringLiteral("203.0.113.0")), 24);
}

// The host a key text names, if it names one; null when it is no host.
QString hostOfKeyText(const char *key, const QString &text) {
  if (text.isEmpty())
    return QString();
  // The URL test comes first because a key such as ris_url also contains the word "url" and would
  // otherwise return the whole text, with scheme, port and path, which is never a placeholder.
  // Text without both a scheme and a host falls through to the later tests.
  const QUrl url(text, QUrl::StrictMode);
  if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty())
    return url.host();
  QHostAddress a;
  if (a.setAddress(text))
    return text;
  // Keys that name a server take any text as a host, even a single label.
  const QString k = QString::fromLatin1(key).toLower();
  // This is a substring test on the lower-cased key, so the word may stand anywhere in it. A hit
  // makes any non-empty text count as a host, which the sweep then requires to be a placeholder.
  for (const char *word : {"server", "host", "proxy", "address", "url", "ip"})
    if (k.contains(QLatin1String(word)))
      return text;
  // At least one dot is needed, and the last label must start with a letter and have two or more
  // characters. "pacs.example.org" matches, while "RUV_TESK_LISTENER" fails on its underscores and
  // missing dot. A file name like "viewer.ini" matches as well and would be held to the host rule.
  static const QRegularExpression hostLike(
      QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*\\.[A-Za-z][A-Za-z0-9-]+$"));
  return hostLike.match(text).hasMatch() ? text : QString();
}

// Both helpers are first tried on fixed samples, then applied to every step of the built-in
// catalogue, so a failure in the sweep can be told apart from a broken rule.
TEST(SiteTable, HostLikeValuesArePlaceholders) {
  // The rule itself: what counts as a real host.
  EXPECT_TRUE(placeholderHost("192.0.2.1"));
  EXPECT_TRUE(placeholderHost("pacs.sample.invalid"));
  EXPECT_FALSE(placeholderHost("10.1.2.3"));
  EXPECT_FALSE(placeholderHost("pacs.example.org"));
  EXPECT_EQ(hostOfKeyText("ads_server", "pacs1"), "pacs1");
  EXPECT_EQ(hostOfKeyText("ris_url", "https://ris.example.org:8443/x"), "ris.example.org");
  // The key holds none of the server words, so this result comes from the host pattern alone;
  // "pacs1" under the same key would give null.
  EXPECT_EQ(hostOfKeyText("netzwerk_title", "pacs.example.org"), "pacs.example.org");
  EXPECT_EQ(hostOfKeyText("RIS_LISTENER", "RUV_TESK_LISTENER"), QString());

  int checked = 0;
  const auto check = [&](int line, const QString &host) {
    EXPECT_TRUE(placeholderHost(host)) << "line " << line << ": " << qPrintable(host);
    ++checked;
  };
  // The lambda calls itself for nested steps, so it needs a declared type and a capture by
  // reference; with auto it could not be named inside its own initializer.
  std::function<void(const std::vector<sites::Step> &)> walk =
      [&](const std::vector<sites::Step> &steps) {
        for (const sites::Step &s : steps) {
          using K = sites::StepKind;
          if (s.kind == K::Archive || s.kind == K::Backup || s.kind == K::Receiver ||
              s.kind == K::InternetNode || s.kind == K::Burner) {
            // A host flagged fromServername is skipped; only hosts written out in the row are
            // checked.
            if (!s.host.fromServername)
              check(s.line, s.host.text);
          }
          // A proxy step keeps its address in text rather than in host, so it needs its own
          // branch.
          if (s.kind == K::Proxy)
            check(s.line, s.text);
          // The kind is tested before s.key is dereferenced; keep that order, since other kinds of
          // step need not carry a key.
          if (s.kind == K::SetKey &&
              (s.key->type == cfg::KeyType::String || s.key->type == cfg::KeyType::Bytes)) {
            const QString v = s.key->type == cfg::KeyType::String
                                  ? s.value.toString()
                                  : QString::fromUtf8(s.value.toByteArray());
            const QString host = hostOfKeyText(s.key->key, v);
            // Null means "names no host", so such values are neither checked nor counted.
            if (!host.isNull())
              check(s.line, host);
          }
          // Both branches are walked, so a host that appears only under an else is found too.
          walk(s.steps);
          walk(s.elseSteps);
        }
      };
  const sites::Catalogue &c = sites::builtinCatalogue();
  for (const auto &e : c.entries)
    walk(e.steps);
  // The walk does not follow a step that refers to a preset or group, so the lists have to be
  // visited on their own.
  for (const auto &l : c.lists)
    walk(l.steps);
  // At least 16 hosts must have been seen; without this, a walk that reached no steps would pass
  // with nothing checked.
  EXPECT_GT(checked, 15);
}

TEST(SiteTable, FaultyRowsAreRefusedWithTheirLine) {
  struct Case {
    const char *text;
    // Counted from 1 within the text. It is the line of the faulty step, or the opening line for a
    // block that is never closed.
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
      // Field steps behind a rule that may leave their archive out: they
      // would go to the archive before it, or nowhere.
      {"entry sample_a\n  archive \"A\" \"192.0.2.1\" file\n  if key notfall\n"
       "    archive \"B\" \"192.0.2.2\" file\n  end\n  backup \"192.0.2.3\"\nend\n",
       6, "leaves out"},
      {"entry sample_a\n  if key notfall\n    archive \"B\" \"192.0.2.2\" file\n  end\n"
       "  tenant \"T\" \"X\"\nend\n",
       5, "leaves out"},
      {"entry sample_a\n  archive \"A\" \"192.0.2.1\" file\n  if key notfall\n"
       "    archive \"B\" \"192.0.2.2\" file\n  else\n    set syslog true\n  end\n"
       "  house 2\nend\n",
       8, "leaves out"},
      {"entry sample_a\n  archive \"A\" \"192.0.2.1\" file\n  if key notfall\n"
       "    if name sample_a\n      archive \"B\" \"192.0.2.2\" file\n    end\n"
       "    proxy \"192.0.2.9\"\n  end\nend\n",
       7, "leaves out"},
      {"entry sample_a\n  if key notfall\n    archive \"B\" \"192.0.2.2\" file\n  end\n"
       "  if key notfall\n    default_tenant \"T\"\n  end\nend\n",
       6, "leaves out"},
      {"entry sample_a\n  if key notfall\n    archive \"B\" \"192.0.2.2\" file\n"
       "  elif name sample_a\n    archive \"C\" \"192.0.2.3\" file\n  end\n"
       "  cgi_path \"/p\"\nend\n",
       7, "leaves out"},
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
    // Each case gets its own copy, which keeps the shared catalogue untouched and still holds the
    // built-in lists that "group standard" must collide with.
    sites::Catalogue cat = sites::builtinCatalogue();
    const size_t entries = cat.entries.size();
    const int lists = cat.lists.size();
    QString error;
    EXPECT_FALSE(sites::parseSiteTable(c.text, cat, &error)) << c.text;
    EXPECT_TRUE(error.startsWith(QStringLiteral("line %1:").arg(c.line)))
        << c.text << " -> " << qPrintable(error);
    EXPECT_TRUE(error.contains(QLatin1String(c.why))) << c.text << " -> " << qPrintable(error);
    // Most texts open a valid entry before the fault, so unchanged counts show that the part
    // already read was dropped as well.
    EXPECT_EQ(cat.entries.size(), entries) << c.text;
    EXPECT_EQ(cat.lists.size(), lists) << c.text;
  }
}

// Field steps behind a rule are taken where every branch that goes on made
// its own archive, or where the rule made none.
TEST(SiteTable, FieldStepsSureOfTheirArchiveAreTaken) {
  // In order: the rule makes no archive, so the backup belongs to A; both branches make one; the
  // else branch ends in fatal, so house is reached only with B; and archive C after the rule
  // settles the target whichever way the rule went.
  const char *const texts[] = {
      "entry sample_a\n  archive \"A\" \"192.0.2.1\" file\n  if key notfall\n"
      "    set syslog true\n  end\n  backup \"192.0.2.3\"\nend\n",
      "entry sample_a\n  if key notfall\n    archive \"B\" \"192.0.2.2\" file\n  else\n"
      "    archive \"C\" \"192.0.2.3\" file\n  end\n  tenant \"T\" \"X\"\nend\n",
      "entry sample_a\n  if key notfall\n    archive \"B\" \"192.0.2.2\" file\n  else\n"
      "    fatal \"no archive\"\n  end\n  house 3\nend\n",
      "entry sample_a\n  if key notfall\n    archive \"B\" \"192.0.2.2\" file\n  end\n"
      "  archive \"C\" \"192.0.2.3\" file\n  cgi_path \"/p\"\nend\n",
  };
  for (const char *text : texts) {
    sites::Catalogue cat = sites::builtinCatalogue();
    QString error;
    EXPECT_TRUE(sites::parseSiteTable(text, cat, &error)) << text << " -> " << qPrintable(error);
  }
}

// The new group refers to a built-in group and the new entry to the new group, so references must
// resolve to rows already held and to earlier rows of the same text.
TEST(SiteTable, RowsAreAppendedAfterTheRowsAlreadyHeld) {
  sites::Catalogue cat = sites::builtinCatalogue();
  const size_t before = cat.entries.size();
  QString error;
  // Assertions stop the test here and at the size checks below, because back() and steps[1] are
  // only valid once those hold.
  ASSERT_TRUE(sites::parseSiteTable("group sample_g\n  group standard\nend\n"
                                    "entry sample_a \"sample_b\" # comment\n"
                                    "  group sample_g\n  set ads_server \"a \\\"q\\\" \\\\ #\"\n"
                                    "end\n",
                                    cat, &error))
      << qPrintable(error);
  ASSERT_EQ(cat.entries.size(), before + 1);
  EXPECT_EQ(cat.entries.back().names, (QStringList{"sample_a", "sample_b"}));
  // The group reference stays a single step instead of being expanded, which puts the set step at
  // index 1.
  ASSERT_EQ(cat.entries.back().steps.size(), 2u);
  // Inside quotes a backslash escapes a quote or another backslash, and # is ordinary text;
  // outside them, as after "sample_b", # starts a comment.
  EXPECT_EQ(cat.entries.back().steps[1].value.toString(), QStringLiteral("a \"q\" \\ #"));
  EXPECT_TRUE(cat.lists.contains(QStringLiteral("group sample_g")));
}

} // namespace
