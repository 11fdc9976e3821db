// Replays the seed catalogues and seeded mutations of them (flipped, cut, repeated and inserted
// bytes) through the catalogue's fuzz entry: nothing may crash or read out of bounds (the
// sanitizer build checks the latter). The seed of the mutations is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdint>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kMutationsPerSeed = 500;

int run(const QByteArray& bytes) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
}

QByteArray mutate(QByteArray b, std::mt19937& rng) {
  const int kind = static_cast<int>(rng() % 4);
  const int at = b.isEmpty() ? 0 : static_cast<int>(rng() % static_cast<unsigned>(b.size()));
  switch (kind) {
    case 0:
      for (int n = 1 + static_cast<int>(rng() % 8); n > 0 && !b.isEmpty(); --n)
        b[static_cast<int>(rng() % static_cast<unsigned>(b.size()))] = static_cast<char>(rng());
      break;
    case 1:
      b.truncate(at);
      break;
    case 2:
      b.insert(at, b.mid(at, static_cast<int>(rng() % 200)).repeated(1 + static_cast<int>(rng() % 20)));
      break;
    default: {
      static const char* pieces[] = {"<Firmware>",
                                     "</Firmware>",
                                     "<AppliesTo ",
                                     "/>",
                                     "\"",
                                     "&amp;",
                                     "&#0;",
                                     "ModelPattern=\"(((\"",
                                     "SizeGB=\"4294967296\"",
                                     "<!DOCTYPE x [<!ENTITY a \"aa\">]>"};
      b.insert(at, pieces[rng() % (sizeof pieces / sizeof *pieces)]);
    }
  }
  return b;
}

TEST(FwCatalogueFuzz, SeedsAndTheirMutationsParseWithoutHarm) {
  const QDir seeds(QStringLiteral(QSTEN2_FWCATALOGUE_SEEDS));
  const QStringList files = seeds.entryList({"*.xml"}, QDir::Files, QDir::Name);
  ASSERT_GE(files.size(), 3);
  std::mt19937 rng(20261213);
  for (const QString& name : files) {
    SCOPED_TRACE(name.toStdString());
    QFile f(seeds.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray seed = f.readAll();
    EXPECT_EQ(run(seed), 0);
    for (int i = 0; i < kMutationsPerSeed; ++i) EXPECT_EQ(run(mutate(seed, rng)), 0);
  }
  EXPECT_EQ(run(QByteArray()), 0);
}

}  // namespace
