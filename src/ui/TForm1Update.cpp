// The main window's base-list update: the HTTP request of SpeedButton2, its time limit and
// its completion. What an answer means is the core's (exclusions/BaseListUpdate.h); this
// file only sends the request and shows the outcome.

#include "ui/TForm1.h"

#include "app/ProjectAddresses.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "exclusions/Exclusions.h"
#include "ui/Dialogs.h"
#include "ui/Forms.h"
#include "ui/TForm5.h"
#include "ui/UiText.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

using namespace qrvl::ui;

namespace {

QNetworkRequest baseListRequest(const QUrl& url, int clientTimeoutMs)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", qrvl::kBaseListUserAgent);
    request.setRawHeader("Accept", qrvl::kBaseListAccept);
    // Neither a cache of ours nor one on the way may answer for the server.
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Redirects are followed, but never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(qrvl::kBaseListMaxRedirects);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(clientTimeoutMs);
    return request;
}

bool isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace

void TForm1::StartBaseListUpdate()
{
    // Not re-entrant: a click while the request is out does nothing.
    if (m_baseListReply || !m_context)
        return;

    std::string address = qrvl::kDefaultBaseListUrl;
    try {
        if (qrvl::IniFile* settings = SettingsFile())
            address
                = settings->ReadString(qrvl::kSectionMain, qrvl::kKeyBaseListUrl, qrvl::kDefaultBaseListUrl);
    } catch (const std::exception& error) {
        reportError(error);
        return;
    }
    const QUrl url(fromUtf8(address), QUrl::StrictMode);
    if (!isWebAddress(url)) {
        ShowMessageBox(T(qrvl::kBadAddressText) + fromUtf8(address), this);
        return;
    }

    if (Form5)
        Form5->showWait(T(qrvl::kUpdatingExclusionsText), T(qrvl::kPleaseWaitText), this);
    m_baseListTimedOut = false;
    m_baseListTooLarge = false;
    Timeout->start(m_options.baseListTimeoutMs);

    HttpCli1->setProxy(QNetworkProxy::NoProxy);
    QNetworkReply* reply = HttpCli1->get(baseListRequest(url, m_options.baseListClientTimeoutMs));
    m_baseListReply = reply;
    // A list is small; a larger answer is cut off as soon as it shows.
    const auto refuseLarge = [this, reply](qint64 received, qint64 total) {
        if (reply != m_baseListReply || m_baseListTooLarge)
            return;
        constexpr auto cap = static_cast<qint64>(qrvl::kMaxBaseListBytes);
        if (received > cap || total > cap) {
            m_baseListTooLarge = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, refuseLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            refuseLarge(0, length.toLongLong());
    });
    connect(reply, &QNetworkReply::downloadProgress, this, refuseLarge);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { HttpCli1RequestDone(reply); });
}

void TForm1::TimeoutTimer()
{
    Timeout->stop();
    QNetworkReply* reply = m_baseListReply;
    if (!reply)
        return;
    m_baseListTimedOut = true;
    reply->abort();
    // The abort normally ends the request at once; make sure it has ended before the box.
    if (m_baseListReply == reply)
        HttpCli1RequestDone(reply);
    ShowMessageBox(T(qrvl::kUpdateTimeoutText), this);
}

void TForm1::HttpCli1RequestDone(QNetworkReply* reply)
{
    // Only the outstanding request ends once; a late signal of an ended one is ignored.
    if (!reply || reply != m_baseListReply)
        return;
    m_baseListReply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    Timeout->stop();
    if (Form5)
        Form5->hideWait();

    qrvl::BaseListAnswer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    answer.httpStatus = status.isValid() ? status.toInt() : 0;
    if (m_baseListTimedOut) {
        answer.end = qrvl::BaseListAnswer::End::TimedOut;
    } else if (m_baseListTooLarge) {
        answer.end = qrvl::BaseListAnswer::End::TooLarge;
    } else if (reply->error() == QNetworkReply::NoError || answer.httpStatus >= 400) {
        // An error status is still the server's answer; the core refuses it.
        answer.end = qrvl::BaseListAnswer::End::Completed;
        const QByteArray body = reply->readAll();
        answer.body.assign(body.constData(), static_cast<std::size_t>(body.size()));
    } else {
        answer.end = qrvl::BaseListAnswer::End::Failed;
    }

    const qrvl::BaseListUpdateResult result = qrvl::FinishBaseListUpdate(answer, m_context->baseListFile());
    if (result.outcome == qrvl::BaseListUpdateResult::Outcome::Updated) {
        m_context->reopenBaseListStore();
        qrvl::ProgramExclusions().useBaseListStore(m_context->BaseListStore);
    }
    if (!result.text.empty())
        ShowMessageBox(T(result.text) + fromUtf8(result.suffix), this);
}

void TForm1::abandonBaseListUpdate()
{
    // The window is going: end the request without a word and without touching the list.
    Timeout->stop();
    QNetworkReply* reply = m_baseListReply;
    m_baseListReply = nullptr;
    if (!reply)
        return;
    reply->disconnect(this);
    reply->abort();
    delete reply;
}
