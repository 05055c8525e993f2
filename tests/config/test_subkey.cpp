#include "config/subkey.h"

#include "config/archiv_list.h"
#include "config/config_file.h"
#include "tests/kit/process_state.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct PartCase {
  const char *part;
  bool isLast;
  const char *name;
  int index;
};

TEST(SubKey, Parts) {
  const PartCase cases[] = {
      {"archiv", false, "archiv", -1},
      {"archiv", true, "archiv", -2},
      {"archiv[0]", false, "archiv", 0},
      {"archiv[12]", true, "archiv", 12},
      {"[3]", false, "", 3},
      {"archiv[-1]", false, "", -3},
      {"archiv[x]", false, "", -3},
      {"archiv[]", false, "", -3},
      {"archiv[ 1]", false, "", -3},
      {"archiv[+1]", false, "", -3},
      {"archiv[99999999999]", false, "", -3},
      {"archiv[1]x", false, "", -3},
      {"archiv[1", false, "", -3},
      {"", true, "", -2},
  };
  for (const PartCase &c : cases) {
    SCOPED_TRACE(c.part);
    const KeyPathElement e = SubKey(c.part, c.isLast);
    EXPECT_EQ(e.index, c.index);
    if (c.index != -3) {
      EXPECT_EQ(e.name, c.name);
    }
  }
}

TEST(SubKey, PathSplitsAtEveryDot) {
  const QList<KeyPathElement> p = parseKeyPath("archiv[1].mandant[0].name");
  ASSERT_EQ(p.size(), 3);
  EXPECT_EQ(p[0].name, "archiv");
  EXPECT_EQ(p[0].index, 1);
  EXPECT_EQ(p[1].name, "mandant");
  EXPECT_EQ(p[1].index, 0);
  EXPECT_EQ(p[2].name, "name");
  EXPECT_EQ(p[2].index, -2);
  const QList<KeyPathElement> q = parseKeyPath("a..b");
  ASSERT_EQ(q.size(), 3);
  EXPECT_EQ(q[1].index, -1);
  EXPECT_TRUE(q[1].name.isEmpty());
}

// Reads an [ARCHIVES] or [CDBURNER] section from a real file.
void readSection(const char *section, const QByteArray &lines) {
  QTemporaryDir dir;
  const QString path = dir.filePath("paths.cfg");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray("[") + section + "]\n" + lines);
  f.close();
  readConfigFile(false, path.toUtf8().constData());
}

TEST(ArchivePaths, EveryFieldAndForm) {
  readSection("ARCHIVES", "archiv[1].id = PACS-1 \n"
                          "  archiv[1].menu_name=Ärzte  \n"
                          "archiv[1].dns_name=pacs.local\n"
                          "archiv[1].backup_dns_name=backup.local\n"
                          "archiv[1].cgidbsrv_path=/cgi-bin/db\n"
                          "archiv[1].highspeed_patientsearch_address=10.1.2.3\n"
                          "archiv[1].highspeed_fssrv_proxy=fe80::1\n"
                          "archiv[1].address_private=not-an-address\n"
                          "archiv[1].param.default_mandant=Haus A\n"
                          "archiv[1].https.port=8443\n"
                          "archiv[1].https.active=1\n"
                          "archiv[1].mandant[2].name=Dritter\n"
                          "archiv[1].mandant[2].code=a\\b\n"
                          "archiv[1].mandant[0].code=\n"
                          "archiv[0].https.active=0\n"
                          "archiv[0].https.port=abc\n"
                          "archiv[3]=named by its bare element\n");
  ASSERT_EQ(archivList.archives.size(), 5);
  const ARCHIV &a = *archivList.archives[1];
  EXPECT_EQ(a.id, "PACS-1");
  EXPECT_EQ(a.menu_name, QString::fromUtf8("Ärzte"));
  EXPECT_EQ(a.dns_name, "pacs.local");
  EXPECT_EQ(a.backup_dns_name, "backup.local");
  EXPECT_EQ(a.cgidbsrv_path, "/cgi-bin/db");
  EXPECT_EQ(a.highspeed_patientsearch_address, QHostAddress("10.1.2.3"));
  EXPECT_EQ(a.highspeed_fssrv_proxy, QHostAddress("fe80::1"));
  EXPECT_TRUE(a.address_private.isNull());
  EXPECT_EQ(a.default_mandant, "Haus A");
  EXPECT_EQ(a.port, 8443);
  EXPECT_EQ(a.protocol, 1);
  ASSERT_EQ(a.mandanten.size(), 3);
  for (const Mandant &m : a.mandanten)
    EXPECT_FALSE(m.enabled);
  EXPECT_EQ(a.mandanten[2].name, "Dritter");
  EXPECT_EQ(a.mandanten[2].codes, (QSet<QByteArray>{"a", "b"}));
  EXPECT_TRUE(a.mandanten[1].name.isEmpty());
  EXPECT_TRUE(a.mandanten[1].codes.isEmpty());
  EXPECT_EQ(a.mandanten[0].codes, (QSet<QByteArray>{""}));

  const ARCHIV &z = *archivList.archives[0];
  EXPECT_EQ(z.protocol, 0);
  EXPECT_EQ(z.port, 0);
  const ARCHIV &three = *archivList.archives[3]; // named by its bare element only
  EXPECT_EQ(three.protocol, -1);
  EXPECT_TRUE(three.dns_name.isEmpty());
  EXPECT_EQ(three.houseid_local, -1);
  EXPECT_EQ(archivList.archives[4]->id, "@DICOMDIR");
}

TEST(ArchivePaths, TruthOfTheActiveField) {
  struct {
    const char *value;
    int protocol;
  } cases[] = {{"1", 1}, {"yes", 1}, {"0", 0}, {"FALSE", 0}, {"", 0}, {"  false ", 0}};
  for (const auto &c : cases) {
    kit::resetProcessState();
    readSection("ARCHIVES", QByteArray("archiv[0].https.active=") + c.value + "\n");
    ASSERT_FALSE(archivList.archives.isEmpty());
    EXPECT_EQ(archivList.archives[0]->protocol, c.protocol) << c.value;
  }
}

TEST(ArchivePaths, LinesOfOtherFormsSetNothing) {
  const char *ignored[] = {
      "archiv[0].id",                 // no "="
      "Archiv[0].id=x",               // names are case-sensitive
      "archiv.id=x",                  // no index
      "archiv[-1].id=x",              // negative
      "archiv[0] .id=x",              // blank inside the path
      "archiv[0].ID=x",               // no such field
      "archiv[0].id.more=x",          // a path element after the field
      "archiv[0].mandant[0]=x",       // tenant without field
      "archiv[0].mandant[0].label=x", // no such tenant field
      "archiv[0].mandant.name=x",     // tenant without index
      "archiv[0].param.other=x",
      "archiv[0].param=x",
      "archiv[0].https.port.x=1",
      "archiv[0].other[1].name=x",
      "archiv[1000].id=x", // beyond the index bound
      "cdburn[0].name=x",  // belongs to the other section
  };
  for (const char *line : ignored) {
    SCOPED_TRACE(line);
    kit::resetProcessState();
    ArchiveCollection archives;
    applyArchivePathLine(line, archives);
    for (const auto &a : archives) {
      EXPECT_TRUE(a->id.isEmpty());
      EXPECT_TRUE(a->dns_name.isEmpty());
      for (const Mandant &m : a->mandanten)
        EXPECT_TRUE(m.name.isEmpty());
      EXPECT_TRUE(a->default_mandant.isEmpty());
      EXPECT_EQ(a->port, 0);
    }
  }
  // A path that ends early still grows the lists as far as it names them.
  ArchiveCollection archives;
  applyArchivePathLine("archiv[1].mandant[2]=x", archives);
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[1]->mandanten.size(), 3);
}

TEST(CdBurnerPaths, FieldsAndGrowth) {
  cdBurners = {CdBurner("Katalog", "cat.host", "/jobs"), CdBurner("Zwei", "h2", "/j2")};
  readSection("CDBURNER", "cdburn[0].name=Neu\n"
                          "cdburn[5].code=burner.local\n"
                          "cdburn[5].active=/raid/jobs\n"
                          "cdburn[5].name = Fünf \n"
                          "cdburn[1].Name=ignored\n"
                          "cdburn[1].name.x=ignored\n"
                          "cdburn[1]=ignored\n"
                          "cdburn[-1].name=ignored\n");
  ASSERT_EQ(cdBurners.size(), 6);
  EXPECT_EQ(cdBurners[0].name, "Neu");
  EXPECT_EQ(cdBurners[0].host, "cat.host");
  EXPECT_EQ(cdBurners[1].name, "Zwei");
  for (int i = 2; i <= 4; ++i) {
    EXPECT_TRUE(cdBurners[i].name.isEmpty());
    EXPECT_TRUE(cdBurners[i].host.isEmpty());
  }
  EXPECT_EQ(cdBurners[5].name, QString::fromUtf8("Fünf"));
  EXPECT_EQ(cdBurners[5].host, "burner.local");
  EXPECT_EQ(cdBurners[5].job_dir, "/raid/jobs");
  // The burners are written at once and stay; no archive list change.
  EXPECT_TRUE(archivList.archives.isEmpty());
}

} // namespace

// Index 999 is the last one taken; the tenants of all archives together stop
// at kMaxKeyPathTenants however the indexes spread them.
TEST(KeyPathBounds, IndexBoundAndTenantTotal) {
  kit::resetProcessState();
  ArchiveCollection archives;
  applyArchivePathLine("archiv[999].id=last", archives);
  applyArchivePathLine("archiv[1000].id=beyond", archives);
  ASSERT_EQ(archives.size(), 1000u);
  EXPECT_EQ(archives[999]->id, "last");

  applyArchivePathLine("archiv[0].mandant[999].name=T999", archives);
  applyArchivePathLine("archiv[0].mandant[1000].name=T1000", archives);
  ASSERT_EQ(archives[0]->mandanten.size(), 1000);
  EXPECT_EQ(archives[0]->mandanten[999].name, "T999");

  cdBurners.clear();
  applyCdBurnerPathLine("cdburn[999].name=B999");
  applyCdBurnerPathLine("cdburn[1000].name=B1000");
  ASSERT_EQ(cdBurners.size(), 1000);
  EXPECT_EQ(cdBurners[999].name, "B999");

  ASSERT_EQ(kMaxKeyPathTenants % 1000, 0);
  const int full = kMaxKeyPathTenants / 1000;
  for (int n = 1; n < full; ++n)
    applyArchivePathLine(QByteArray("archiv[" + QByteArray::number(n) + "].mandant[999].name=x"),
                         archives);
  qint64 total = 0;
  for (const auto &a : archives)
    total += a->mandanten.size();
  EXPECT_EQ(total, kMaxKeyPathTenants); // the total itself is taken

  applyArchivePathLine(QByteArray("archiv[" + QByteArray::number(full) + "].mandant[0].name=over"),
                       archives);
  EXPECT_TRUE(archives[size_t(full)]->mandanten.isEmpty());
  // Tenants that exist can still be set.
  applyArchivePathLine("archiv[1].mandant[5].name=set", archives);
  EXPECT_EQ(archives[1]->mandanten[5].name, "set");
  kit::resetProcessState();
}
