// The base-list update through the real window and the real HTTP client, against a small
// HTTP server on the loopback address.
#include "../ui/WindowFixture.h"

#include "app/Settings.h"
#include "app/Startup.h"
#include "common/AtomicFile.h"
#include "exclusions/BaseListUpdate.h"
#include "exclusions/Exclusions.h"
#include "ui/TForm5.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QLabel>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QToolButton>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// An HTTP server good for one request per connection. The handler answers each path with
// the raw bytes to send, or with nothing to hold the connection open unanswered.
class LoopbackServer {
public:
    using Handler = std::function<std::optional<QByteArray>(const QByteArray& path)>;

    // No port is given to listen, so the system picks a free one and url() reads it back. The
    // handler has to be set before the first request arrives, since calling an empty std::function
    // throws.
    LoopbackServer()
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        // One newConnection signal can stand for several waiting connections, hence the loop until
        // nextPendingConnection returns null.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    QString url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(QLatin1String(path));
    }

    Handler handler;
    std::vector<QByteArray> requests; // each request's head, as received
    // The sockets are children of the QTcpServer, so these pointers own nothing and hold good only
    // while the server and the connection live.
    std::vector<QTcpSocket*> held; // connections left unanswered

private:
    // A request head may arrive in several pieces. The buffer is shared with the lambda, so it
    // lasts as long as the signal connection and collects the pieces until the blank line that
    // ends the head.
    void accept(QTcpSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->clear();
            requests.push_back(head);
            // "GET /list7 HTTP/1.1" split at spaces has "/list7" at index 1. value() gives an
            // empty array for a line without spaces, where an index would be out of range.
            const QByteArray path = head.split(' ').value(1);
            const std::optional<QByteArray> answer = handler(path);
            if (!answer) {
                held.push_back(socket);
                return;
            }
            // disconnectFromHost first sends what is still queued and then closes, so the whole
            // answer goes out.
            socket->write(*answer);
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
};

// Builds the raw bytes of one answer. Each line in headers has to bring its own CRLF, as in
// "Location: /r/4\r\n". Without a length the body ends where the connection closes, so the client
// cannot know its size beforehand. A status that is not in the table makes at() throw.
QByteArray response(
    int status, const QByteArray& body, const QByteArray& headers = {}, bool withLength = true)
{
    static const std::map<int, QByteArray> reasons
        = { { 200, "OK" }, { 302, "Found" }, { 404, "Not Found" }, { 500, "Internal Server Error" } };
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.at(status) + "\r\n";
    out += headers;
    if (withLength)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    return out;
}

// The two lists exclude different textures: kNew matches the mask of kList7 and kOld that of
// kStored6. Asking for both paths therefore tells which list is in effect.
const QByteArray kList7 = "7\r\n[DDS]\r\nexclude1=*\\lod7\\*\r\n[NIF]\r\nexclude1=NULL\r\n";
const std::string kStored6 = "6\r\n[DDS]\r\nexclude1=*\\old\\*\r\n";
const char* kNew = "/g/Data/textures/lod7/a.dds";
const char* kOld = "/g/Data/textures/old/a.dds";

class BaseListDownloadTest : public WindowTest {
protected:
    std::string listFile() const
    {
        // The name is appended without a separator, so dataFolder() has to end in one.
        return (dataFolder() + QStringLiteral("exclusions_base.txt")).toStdString();
    }

    // Sets the starting state: nullptr means no stored file. The folder is created first because a
    // test may call this before start(). An ASSERT in here leaves this helper and not the calling
    // test.
    void storeList(const std::string* content)
    {
        QDir().mkpath(dataFolder());
        std::filesystem::remove(listFile());
        if (content) {
            ASSERT_TRUE(qrvl::writeFileAtomically(listFile(), std::string_view(*content)).ok);
        }
    }

    // The marker for a missing file contains none of the mask texts the tests search for, so it
    // reads as a list that excludes nothing.
    std::string storedList() const
    {
        std::string bytes;
        if (!qrvl::readWholeFile(listFile(), bytes))
            return "<none>";
        return bytes;
    }

    // The inode tells a replaced file from one left alone, even when the bytes are equal. A
    // missing file gives 0.
    ino_t listInode() const
    {
        struct stat st { };
        return ::stat(listFile().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Goes through the window's settings, so it needs the form and comes after start(), and before
    // the click that is to use the address.
    void pointAt(const char* path)
    {
        form->SettingsFile()->WriteString(
            qrvl::kSectionMain, qrvl::kKeyBaseListUrl, m_server.url(path).toStdString());
    }

    // Clicks the update button and lets the window work until the request has ended.
    void update()
    {
        // The request has to count as running by the time click() returns, because waitUntil
        // checks its condition at once and would otherwise end before anything was sent.
        form->SpeedButton2->click();
        waitUntil([this] { return !form->baseListUpdateRunning(); });
    }

    // The loopback server lives in this thread, so the events have to be processed while waiting;
    // a plain sleep would keep it from ever answering. On a timeout the test is marked as failed
    // but goes on.
    static void waitUntil(const std::function<bool()>& done, int ms = 20000)
    {
        const QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(done()) << "timed out waiting";
        // One more round lets events through that were posted while the condition was becoming
        // true.
        QCoreApplication::processEvents();
    }

    LoopbackServer m_server;
};

// A redirect chain: /r/N sends on to /r/N-1, and /r/0 answers with the list.
std::optional<QByteArray> redirects(const QByteArray& path)
{
    // "/r/5" without its first three characters is 5. It leads over /r/4, /r/3, /r/2 and /r/1 to
    // /r/0, which is five redirects before the list.
    const int left = path.mid(3).toInt();
    if (left == 0)
        return response(200, kList7);
    return response(302, {}, "Location: /r/" + QByteArray::number(left - 1) + "\r\n");
}

struct AnswerCase {
    const char* name;
    const char* path;
    // nullptr stands for no stored file, as in storeList.
    const std::string* stored;
    QString message;
    QByteArray replacedBy; // the list stored afterwards; empty: the stored one stays
};

TEST_F(BaseListDownloadTest, EveryAnswerIsStoredOnlyWhenSoundAndNewAndIsReported)
{
    // Begins with a sound list and passes the limit by the length of kList7, so its size is the
    // one reason to refuse it.
    const QByteArray big = kList7 + QByteArray(static_cast<qsizetype>(qrvl::kMaxBaseListBytes), ' ');
    const QByteArray list12 = "12\r\n[NIF]\r\nexclude1=*\\n12\\*\r\n";
    const QByteArray list123 = "123\r\n[DDS]\r\nexclude1=*\\lod7\\*\r\n";
    // "/broken" sends a good list with status 500, so the refusal has to come from the status. The
    // two big answers differ in whether the size is announced or shows only while the body
    // arrives.
    const std::map<QByteArray, QByteArray> answers = {
        { "/list7", response(200, kList7) },
        { "/list12", response(200, list12) },
        { "/list123", response(200, list123) },
        { "/missing", response(404, "<html>Not here</html>") },
        { "/broken", response(500, kList7) },
        { "/empty", response(200, {}) },
        { "/page", response(200, "<html><body>Welcome</body></html>") },
        { "/badmask", response(200, "8\r\n[DDS]\r\nexclude1=[abc\r\n") },
        { "/big", response(200, big) },
        { "/big-unsized", response(200, big, {}, false) },
    };
    m_server.handler = [&](const QByteArray& path) -> std::optional<QByteArray> {
        if (path.startsWith("/r/"))
            return redirects(path);
        return answers.at(path);
    };
    // Has the revision of kList7 but another mask. The stored file must stay, which shows that the
    // revision decides and not the content.
    const std::string same7 = "7\r\n[DDS]\r\nexclude1=*\\old\\*\r\n";
    const std::string stored123 = list123.toStdString();

    const QString updated = QStringLiteral("Exclusions were updated to revision: ");
    const QString refused = QStringLiteral("Update failed, ");
    const AnswerCase cases[] = {
        { "new revision", "/list7", &kStored6, updated + "7", kList7 },
        { "same revision", "/list7", &same7, QStringLiteral("Exclusions are up-to-date"), {} },
        { "three characters", "/list123", &stored123, QStringLiteral("Exclusions are up-to-date"), {} },
        { "a malformed mask", "/badmask", &kStored6,
            refused + "the answer holds a malformed mask and the stored list was kept: line 3: Invalid mask \"[abc\": "
                      "set without closing bracket at character 1",
            {} },
        { "no stored file", "/list12", nullptr, updated + "12", list12 },
        { "404", "/missing", &kStored6, refused + "the server answered with an error: HTTP 404", {} },
        { "500", "/broken", &kStored6, refused + "the server answered with an error: HTTP 500", {} },
        { "empty body", "/empty", &kStored6, refused + "the server sent nothing", {} },
        { "no sections", "/page", &kStored6, refused + "the answer is not an exclusion list", {} },
        { "five redirects", "/r/5", &kStored6, updated + "7", kList7 },
        { "six redirects", "/r/6", &kStored6, QStringLiteral("Some error occured!"), {} },
        { "too large", "/big", &kStored6, refused + "the answer is larger than 1 MiB", {} },
        { "too large, unsized", "/big-unsized", &kStored6, refused + "the answer is larger than 1 MiB", {} },
    };

    // One window serves all cases, so each begins with the exclusions the case before left in
    // effect.
    start();
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        storeList(c.stored);
        // Inode and content are taken after storeList, which itself replaces the file.
        const ino_t inode = listInode();
        const std::string before = storedList();
        m_dialogs.messages.clear();
        m_server.requests.clear();
        pointAt(c.path);

        update();
        // ASSERT, because the next line reads the first message. Exactly one is expected for
        // success and failure alike.
        ASSERT_EQ(m_dialogs.messages.size(), 1) << m_dialogs.messages.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(m_dialogs.messages[0], c.message);
        EXPECT_FALSE(Form5->isVisible());
        if (!c.replacedBy.isEmpty()) {
            EXPECT_EQ(storedList(), c.replacedBy.toStdString());
            // A new inode means that a new file took the old one's place. Where nothing was stored
            // before, the old value is 0.
            EXPECT_NE(listInode(), inode) << "written anew";
        } else {
            EXPECT_EQ(storedList(), before);
            EXPECT_EQ(listInode(), inode) << "not rewritten";
        }
        // The exclusions in effect follow the stored list.
        const std::string now = storedList();
        // The expected values come from the stored text. After "no stored file" has put list12 in
        // effect, the 404 case stores kStored6 again and expects kOld to be excluded, so the
        // stored list has to take effect even when the update fails.
        EXPECT_EQ(qrvl::IsTextureExcluded(kNew), now.find("lod7") != std::string::npos);
        EXPECT_EQ(qrvl::IsTextureExcluded(kOld), now.find("\\old\\") != std::string::npos);
        EXPECT_EQ(qrvl::IsMeshExcluded("/g/Data/meshes/n12/a.nif"), now.find("n12") != std::string::npos);
    }
}

TEST_F(BaseListDownloadTest, TheRequestCarriesTheUpdatesHeadersAndWaitsInTheWaitWindow)
{
    m_server.handler = [](const QByteArray&) -> std::optional<QByteArray> { return std::nullopt; };
    storeList(&kStored6);
    start();
    pointAt("/held");

    // Not update(), which would wait for an end that this unanswered request does not reach by
    // itself.
    form->SpeedButton2->click();
    waitUntil([this] { return !m_server.held.empty(); });
    ASSERT_EQ(m_server.requests.size(), 1u);
    const QByteArray head = m_server.requests[0];
    EXPECT_TRUE(head.startsWith("GET /held HTTP/1.")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Mozilla/4.0 (compatible; ICS)")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"));
    EXPECT_TRUE(head.contains("\r\nCache-Control: no-cache"));
    // https addresses go through Qt's OpenSSL backend.
    EXPECT_TRUE(QSslSocket::supportsSsl()) << QSslSocket::activeBackend().toStdString();
    EXPECT_TRUE(Form5->isVisible());
    EXPECT_EQ(Form5->windowTitle(), QStringLiteral("Updating exclusions..."));
    EXPECT_EQ(Form5->Label1->text(), QStringLiteral("Please wait..."));

    // A second click while the request is out sends nothing and replaces nothing.
    form->SpeedButton2->click();
    // Calls the method directly as well, so the guard against a second request has to hold there
    // and not just in the button.
    form->StartBaseListUpdate();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(m_server.requests.size(), 1u);
    EXPECT_TRUE(form->baseListUpdateRunning());
    EXPECT_TRUE(m_dialogs.messages.isEmpty());

    // The first connection is answered by hand. That this ends the update shows the second click
    // did not put another request in its place.
    m_server.held[0]->write(response(200, kList7));
    m_server.held[0]->disconnectFromHost();
    waitUntil([this] { return !form->baseListUpdateRunning(); });
    EXPECT_EQ(m_dialogs.messages, QStringList { QStringLiteral("Exclusions were updated to revision: 7") });
    EXPECT_FALSE(Form5->isVisible());
    EXPECT_EQ(storedList(), kList7.toStdString());
    EXPECT_TRUE(qrvl::IsTextureExcluded(kNew));
    EXPECT_EQ(m_server.requests.size(), 1u);
}

TEST_F(BaseListDownloadTest, AServerThatNeverAnswersEndsInTheTimeLimitWithOneMessage)
{
    // The limit of 300 ms lies far below the 20 seconds waitUntil allows, so the window's own
    // limit ends the request.
    m_adjustOptions = [](TForm1Options& options) { options.baseListTimeoutMs = 300; };
    m_server.handler = [](const QByteArray&) -> std::optional<QByteArray> { return std::nullopt; };
    storeList(&kStored6);
    start();
    pointAt("/never");

    update();
    // Comparing the whole list makes sure that the end of the dropped connection is not reported
    // as a second failure.
    EXPECT_EQ(m_dialogs.messages, QStringList { QStringLiteral("Request timeout, update failed") });
    EXPECT_FALSE(Form5->isVisible());
    EXPECT_FALSE(form->Timeout->isActive());
    EXPECT_EQ(storedList(), kStored6);
    EXPECT_TRUE(qrvl::IsTextureExcluded(kOld));
    // Nothing more arrives once the connection is gone.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    EXPECT_EQ(m_dialogs.messages.size(), 1);

    // The button works again after the time limit.
    m_server.handler = [](const QByteArray&) -> std::optional<QByteArray> { return response(200, kList7); };
    update();
    // last(), because the timeout message is still in the list.
    EXPECT_EQ(m_dialogs.messages.last(), QStringLiteral("Exclusions were updated to revision: 7"));
}

TEST_F(BaseListDownloadTest, AnAddressThatIsNoWebAddressIsRefusedBeforeAnyRequest)
{
    start();
    // One address with a scheme other than http, one with no scheme at all and one with no host.
    for (const char* address : { "file:///etc/passwd", "not an address", "http://" }) {
        SCOPED_TRACE(address);
        m_dialogs.messages.clear();
        // Written directly, since pointAt would put the server's own address in front.
        form->SettingsFile()->WriteString(qrvl::kSectionMain, qrvl::kKeyBaseListUrl, address);
        form->SpeedButton2->click();
        // No events are processed after the click, so the refusal has to happen within it.
        EXPECT_FALSE(form->baseListUpdateRunning());
        EXPECT_FALSE(Form5->isVisible());
        EXPECT_EQ(m_dialogs.messages,
            QStringList { QStringLiteral("Update failed, the address of the exclusion list is not valid: ")
                + QString::fromLatin1(address) });
    }
    EXPECT_TRUE(m_server.requests.empty());
}

TEST_F(BaseListDownloadTest, ClosingTheWindowDuringARequestEndsItQuietly)
{
    m_server.handler = [](const QByteArray&) -> std::optional<QByteArray> { return std::nullopt; };
    storeList(&kStored6);
    start();
    pointAt("/held");
    form->SpeedButton2->click();
    // Waits until the server has the request, so that the window is closed while an answer is
    // really outstanding.
    waitUntil([this] { return !m_server.held.empty(); });
    stop();
    // Gives a late report of the ended request the chance to appear before the messages are
    // checked.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(m_dialogs.messages.isEmpty());
    EXPECT_EQ(storedList(), kStored6);
}

} // namespace
