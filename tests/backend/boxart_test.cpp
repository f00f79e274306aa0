// The box-art cache against the fake host: fetching, storing and reusing art,
// fetching again what is unusable on disk, refused replies, the folder name
// taken from the host's uuid, and removal with the host.

#include "backend/boxartmanager.h"
#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "fakehost.h"
#include "managertestutil.h"
#include "shell/datapaths.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
constexpr int kDesktopId = 881448767;
constexpr int kDownloadWaitMs = 30000;

const QUrl kPlaceholder(QStringLiteral("qrc:/res/no_app_image.png"));

NvApp desktopApp()
{
    NvApp app;
    app.id = kDesktopId;
    app.name = QStringLiteral("Desktop");
    return app;
}

// A host that counts this client as paired, added through a manager, and a
// box-art cache of its own in a temporary directory.
struct ArtFixture {
    explicit ArtFixture(const QStringList& options = {})
        : fake(options, true), manager(nullptr)
    {
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        computer = addHost(manager, fake);
        boxArt = std::make_unique<BoxArtManager>(dir.filePath(QStringLiteral("boxart")), nullptr);
    }

    QString artPath() const { return dir.filePath(QStringLiteral("boxart/%1/%2.png").arg(kFakeUuid).arg(kDesktopId)); }
    qsizetype assetRequests() const { return fake.requests(QStringLiteral("appasset")).size(); }

    // Asks for the art, expects the placeholder and waits for the download.
    // The stored URL, or an empty one when the download stored nothing.
    QUrl fetchInBackground()
    {
        QSignalSpy loaded(boxArt.get(), &BoxArtManager::boxArtLoadComplete);
        EXPECT_EQ(boxArt->artworkUrlFor(computer, desktopApp()), kPlaceholder);
        EXPECT_TRUE(boxArt->waitForDownloads(kDownloadWaitMs));
        QCoreApplication::processEvents();
        if (loaded.isEmpty()) {
            return QUrl();
        }
        EXPECT_EQ(loaded.size(), 1);
        EXPECT_EQ(loaded.first().at(0).value<NvComputerPtr>(), computer);
        EXPECT_EQ(loaded.first().at(1).value<NvApp>().id, kDesktopId);
        return loaded.first().at(2).toUrl();
    }

    QTemporaryDir dir;
    FakeHost fake;
    ComputerManager manager;
    NvComputerPtr computer;
    std::unique_ptr<BoxArtManager> boxArt;
};

// The fake host's box art: two columns, three rows.
void expectFakeArt(const QString& path)
{
    const QImage image(path);
    ASSERT_EQ(image.size(), QSize(2, 3)) << path.toStdString();
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(1, 0), QColor(0, 255, 0));
    EXPECT_EQ(image.pixelColor(0, 1), QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(1, 2), QColor(128, 128, 128));
}

}

TEST(BoxArtTest, FetchesStoresAndReusesArt)
{
    ArtFixture f;
    ASSERT_TRUE(f.computer);

    const QUrl stored = f.fetchInBackground();
    EXPECT_EQ(stored, QUrl::fromLocalFile(f.artPath()));
    expectFakeArt(f.artPath());
    EXPECT_EQ(f.assetRequests(), 1);

    // The host's folder is private to the user.
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(QFileInfo(f.artPath()).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Cached: the file at once, nothing asked again; a new manager on the same
    // cache finds it too.
    EXPECT_EQ(f.boxArt->artworkUrlFor(f.computer, desktopApp()), stored);
    BoxArtManager second(f.dir.filePath(QStringLiteral("boxart")), nullptr);
    EXPECT_EQ(second.artworkUrlFor(f.computer, desktopApp()), stored);
    EXPECT_TRUE(second.waitForDownloads(kDownloadWaitMs));
    EXPECT_EQ(f.assetRequests(), 1);
    // Nothing but the art itself is left in the folder.
    EXPECT_EQ(QDir(QFileInfo(f.artPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList {QStringLiteral("881448767.png")});
}

TEST(BoxArtTest, RequestsForArtUnderWayJoinTheDownload)
{
    ArtFixture f({QStringLiteral("--fault"), QStringLiteral("asset-pad:2000000")});
    ASSERT_TRUE(f.computer);
    QSignalSpy loaded(f.boxArt.get(), &BoxArtManager::boxArtLoadComplete);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(f.boxArt->artworkUrlFor(f.computer, desktopApp()), kPlaceholder);
    }
    ASSERT_TRUE(f.boxArt->waitForDownloads(kDownloadWaitMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.assetRequests(), 1);
    EXPECT_EQ(loaded.size(), 1);
    expectFakeArt(f.artPath());
}

struct UnusableFileCase {
    const char* name;
    QByteArray content;
};

void PrintTo(const UnusableFileCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnusableCacheFileTest : public ::testing::TestWithParam<UnusableFileCase> {};

// A cached file that is empty or does not decode counts as missing: the
// placeholder is shown and the art fetched again over it.
TEST_P(UnusableCacheFileTest, IsFetchedAgain)
{
    ArtFixture f;
    ASSERT_TRUE(f.computer);
    ASSERT_EQ(f.fetchInBackground(), QUrl::fromLocalFile(f.artPath()));

    {
        QFile file(f.artPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(GetParam().content);
    }
    EXPECT_EQ(f.fetchInBackground(), QUrl::fromLocalFile(f.artPath()));
    EXPECT_EQ(f.assetRequests(), 2);
    expectFakeArt(f.artPath());
}

QByteArray smallPng()
{
    QImage image(2, 3, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray truncatedPng()
{
    const QByteArray png = smallPng();
    return png.left(png.size() / 2);
}

quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

QByteArray pngChunk(const char* kind, const QByteArray& data)
{
    QByteArray chunk;
    const QByteArray body = QByteArray(kind) + data;
    chunk.append(char(data.size() >> 24)).append(char(data.size() >> 16)).append(char(data.size() >> 8));
    chunk.append(char(data.size())).append(body);
    const quint32 crc = crc32(body);
    chunk.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return chunk;
}

// A complete black 8-bit grey PNG of `side` x `side` pixels: small on the
// wire, large once decoded.
QByteArray blackSquarePng(int side)
{
    QByteArray header;
    for (int value : {side, side}) {
        header.append(char(value >> 24)).append(char(value >> 16)).append(char(value >> 8)).append(char(value));
    }
    header.append(char(8)).append(char(0)).append(char(0)).append(char(0)).append(char(0));
    // Each row: filter byte 0, then the pixels; qCompress puts a 4-byte
    // length before the zlib stream.
    const QByteArray raw(qsizetype(side) * (side + 1), '\0');
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", qCompress(raw, 9).mid(4))
           + pngChunk("IEND", QByteArray());
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableCacheFileTest,
                         ::testing::Values(UnusableFileCase {"Empty", QByteArray()},
                                           UnusableFileCase {"Text", QByteArrayLiteral("<html>not art</html>")},
                                           UnusableFileCase {"TruncatedPng", truncatedPng()}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedReplyCase {
    const char* name;
    const char* fault;
    bool stored;
};

void PrintTo(const RefusedReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class AssetReplyTest : public ::testing::TestWithParam<RefusedReplyCase> {};

// What the host answers decides whether anything is stored; a failure is
// tried twice, reports nothing and leaves no file.
TEST_P(AssetReplyTest, StoresOnlyArt)
{
    const RefusedReplyCase& c = GetParam();
    ArtFixture f({QStringLiteral("--fault"), QString::fromLatin1(c.fault)});
    ASSERT_TRUE(f.computer);

    const QUrl stored = f.fetchInBackground();
    if (c.stored) {
        EXPECT_EQ(stored, QUrl::fromLocalFile(f.artPath()));
        expectFakeArt(f.artPath());
        EXPECT_EQ(f.assetRequests(), 1);
    }
    else {
        EXPECT_TRUE(stored.isEmpty());
        EXPECT_FALSE(QFile::exists(f.artPath()));
        EXPECT_EQ(f.assetRequests(), 2);
        // Nothing half-written stays behind either.
        EXPECT_TRUE(QDir(QFileInfo(f.artPath()).absolutePath())
                        .entryList(QDir::Files | QDir::Hidden | QDir::System)
                        .isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AssetReplyTest,
    ::testing::Values(RefusedReplyCase {"ErrorStatus", "http-status:appasset=404", false},
                      RefusedReplyCase {"StatusInTheXml", "status:appasset=503:Busy", false},
                      RefusedReplyCase {"NotAnImage", "asset-garbage", false},
                      RefusedReplyCase {"BeyondTheSizeLimit", "asset-pad:16777217", false},
                      RefusedReplyCase {"LargeButWithinTheLimit", "asset-pad:4000000", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoxArtTest, DecodingRefusesOversizedBodiesAndPictures)
{
    // Small files both: the first decodes to about 1 MB, the second to 81 MB.
    const QByteArray fair = blackSquarePng(1000);
    const QByteArray huge = blackSquarePng(9000);
    ASSERT_LT(huge.size(), 1 << 20);
    EXPECT_EQ(NvHTTP::decodeAppAsset(fair).size(), QSize(1000, 1000));
    EXPECT_TRUE(NvHTTP::decodeAppAsset(huge).isNull());

    QByteArray padded = smallPng();
    EXPECT_EQ(NvHTTP::decodeAppAsset(padded).size(), QSize(2, 3));
    padded.append(QByteArray(NvHTTP::kMaxAppAssetBytes - padded.size(), '\0'));
    EXPECT_EQ(NvHTTP::decodeAppAsset(padded).size(), QSize(2, 3));
    padded.append('\0');
    EXPECT_TRUE(NvHTTP::decodeAppAsset(padded).isNull());
    EXPECT_TRUE(NvHTTP::decodeAppAsset(QByteArray()).isNull());
}

struct UuidCase {
    const char* uuid;
    bool usable;
};

TEST(BoxArtTest, OnlyWellFormedUuidsNameAFolder)
{
    const UuidCase cases[] = {
        {"0123456789ABCDEF", true},
        {"d3b07384-d9a0-4c9b-8f2e-0a1b2c3d4e5f", true},
        {"abcdef", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../escape", false},
        {"a/b", false},
        {"/tmp", false},
        {"ab\\cd", false},
        {"ab cd", false},
        {"0123456789ABCDEG", false},
        {"ab%2e%2e", false},
        {"ab\ncd", false},
    };
    for (const UuidCase& c : cases) {
        EXPECT_EQ(BoxArtManager::isUsableUuid(QString::fromUtf8(c.uuid)), c.usable) << c.uuid;
    }
    EXPECT_TRUE(BoxArtManager::isUsableUuid(QString(64, u'a')));
    EXPECT_FALSE(BoxArtManager::isUsableUuid(QString(65, u'a')));
    EXPECT_FALSE(BoxArtManager::isUsableUuid(QStringLiteral("abc\u00e9")));
}

// A host whose uuid cannot name a folder gets no art: nothing is created,
// nothing asked of the host and nothing outside its folder removed.
TEST(BoxArtTest, AMalformedUuidTouchesNothing)
{
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("cache/boxart"));
    BoxArtManager boxArt(cache, nullptr);
    // Something to lose next to the cache and inside it.
    QFile sibling(dir.filePath(QStringLiteral("cache/keep.txt")));
    ASSERT_TRUE(sibling.open(QIODevice::WriteOnly));
    sibling.close();
    ASSERT_TRUE(QDir(cache).mkpath(QStringLiteral("ABCDEF")));

    for (const char* uuid : {"", "..", ".", "../..", "ABCDEF/..", "/tmp"}) {
        auto computer = std::make_shared<NvComputer>();
        computer->uuid = QString::fromUtf8(uuid);
        computer->activeAddress = NvEndpoint(QStringLiteral("127.0.0.1"), 1);
        EXPECT_TRUE(boxArt.cachedImagePath(computer, kDesktopId).isEmpty()) << uuid;
        EXPECT_EQ(boxArt.artworkUrlFor(computer, desktopApp()), kPlaceholder) << uuid;
        BoxArtManager::removeHostImages(cache, computer->uuid);
    }
    EXPECT_TRUE(boxArt.waitForDownloads(kDownloadWaitMs));
    EXPECT_TRUE(QFile::exists(sibling.fileName()));
    EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList {QStringLiteral("ABCDEF")});
}

// The same through a host that sends such a uuid: never asked for art.
TEST(BoxArtTest, AHostSendingAPathAsItsUuidIsNotAskedForArt)
{
    QTemporaryDir dir;
    FakeHost fake({QStringLiteral("--uniqueid"), QStringLiteral("../../escape")});
    ComputerManager manager(nullptr);
    const NvComputerPtr computer = addHost(manager, fake);
    ASSERT_TRUE(computer);
    ASSERT_EQ(computer->uuid, QStringLiteral("../../escape"));

    BoxArtManager boxArt(dir.filePath(QStringLiteral("a/b/boxart")), nullptr);
    EXPECT_EQ(boxArt.artworkUrlFor(computer, desktopApp()), kPlaceholder);
    EXPECT_TRUE(boxArt.waitForDownloads(kDownloadWaitMs));
    EXPECT_TRUE(fake.requests(QStringLiteral("appasset")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("escape"))));
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("a/b/boxart"))).isEmpty());
}

TEST(BoxArtTest, RemovingImagesOfAHostWithoutAFolderDoesNothing)
{
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("boxart"));
    BoxArtManager boxArt(cache, nullptr);
    ASSERT_TRUE(QDir(cache).mkpath(QStringLiteral("AAAA")));
    BoxArtManager::removeHostImages(cache, QStringLiteral("BBBB"));
    EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {QStringLiteral("AAAA")});
    BoxArtManager::removeHostImages(cache, QStringLiteral("AAAA"));
    EXPECT_TRUE(QDir(cache).isEmpty());
}

// The manager drops a host's art when it forgets the host, one by one or all
// at once; the cache is the program's own (DataPaths).
TEST(BoxArtTest, ForgettingTheHostRemovesItsArt)
{
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    DataPaths::initialize(true);
    QDir::setCurrent(previous);
    const QString folder = dir.filePath(QStringLiteral("boxart/") + kFakeUuid);

    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "deleteAllHosts" : "scheduleHostDeletion");
        FakeHost fake({}, true);
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        ComputerManager manager(nullptr);
        NvComputerPtr computer = addHost(manager, fake);
        ASSERT_TRUE(computer);
        BoxArtManager boxArt;
        EXPECT_EQ(boxArt.cacheDirectory(), dir.filePath(QStringLiteral("boxart")));
        QSignalSpy loaded(&boxArt, &BoxArtManager::boxArtLoadComplete);
        boxArt.artworkUrlFor(computer, desktopApp());
        ASSERT_TRUE(loaded.wait(kDownloadWaitMs));
        ASSERT_TRUE(QFileInfo::exists(folder));

        if (all) {
            manager.deleteAllHosts();
            EXPECT_FALSE(QFileInfo::exists(folder));
        }
        else {
            manager.scheduleHostDeletion(computer);
            EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(folder); }));
        }
        EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("boxart"))).exists());
    }
    DataPaths::initialize(false);
}
