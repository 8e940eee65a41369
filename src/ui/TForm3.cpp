/*
 * Builds a fixed-size dialog from absolutely placed labels and pictures, and refreshes its
 * translated texts at each showing. The constructor creates the children and sets the texts that
 * need no translation; showEvent then runs FormShow and centres the box on Form1. Two labels serve
 * as links: eventFilter turns their enter, leave and left-button release events into the matching
 * handlers, which recolour the label or open its address.
 */
#include "ui/TForm3.h"
#include "ui/Dialogs.h"

#include "app/ProjectAddresses.h"
#include "common/Version.h"
#include "ui/AboutArt.h"
#include "ui/Forms.h"
#include "ui/OpenDocument.h"
#include "ui/UiText.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>

using namespace qrvl::ui;

namespace {

const QColor kLinkHover(0x46, 0x46, 0x46);

QLabel* label(QWidget* parent, const char* name, const QRect& place, int pixels, bool bold = false)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(place);
    l->setFont(windowFont(pixels, bold));
    return l;
}

QLabel* picture(QWidget* parent, const char* name, QPoint at, const QPixmap& image)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setPixmap(image);
    // Every picture takes the size of its image.
    l->setGeometry(QRect(at, image.size()));
    return l;
}

QColor windowTextColour()
{
    // Read from the palette at each call, not kept, so a link the mouse leaves gets the colour in
    // force at that moment.
    return QApplication::palette().color(QPalette::WindowText);
}

} // namespace

TForm3::TForm3(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("Form3"));
    // Keeps this box out of Qt's last-window-closed check, so closing it does not by itself quit
    // the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowFlags(
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(windowFont(11));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setFixedSize(598, 160);
    const QPixmap logo = productLogo();
    setWindowIcon(QIcon(logo));
    // Qt paints every window double-buffered, so there is no composited style to add.

    Image1 = picture(this, "Image1", { 23, 16 }, logo);
    Label1 = label(this, "Label1", { 128, 16, 462, 19 }, 16, true);
    Label3 = label(this, "Label3", { 128, 41, 462, 18 }, 15);
    Label6 = label(this, "Label6", { 128, 70, 462, 18 }, 13);
    Label7 = label(this, "Label7", { 122, 100, 468, 16 }, 13, true);
    for (QLabel* centred : { Label1, Label3, Label6, Label7 })
        centred->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    // The bottom row's labels size themselves to their texts from their left edges.
    Label4 = label(this, "Label4", { 14, 132, 104, 16 }, 13);
    Label4->setText(QString::fromUtf8(qrvl::kCreditLine));
    Image4 = picture(this, "Image4", { 150, 132 }, downloadIcon());
    Label8 = label(this, "Label8", { 172, 132, 57, 16 }, 13);
    Image2 = picture(this, "Image2", { 293, 133 }, contactIcon());
    Label2 = label(this, "Label2", { 315, 132, 47, 16 }, 13);
    Label2->setText(QString::fromUtf8(qrvl::kContactLine));
    Image3 = picture(this, "Image3", { 417, 134 }, mailIcon());
    Label5 = label(this, "Label5", { 439, 132, 126, 16 }, 13);
    Label5->setText(QString::fromUtf8(qrvl::kMakerMailAddress));
    for (QLabel* fixed : { Label4, Label2, Label5 })
        fixed->adjustSize();

    // A plain QLabel has no click or hover signals, so these two pass their events through
    // eventFilter. Their resting colour is set here to the same one the leave handlers restore.
    for (QLabel* link : { Label8, Label5 }) {
        link->setCursor(Qt::PointingHandCursor);
        link->installEventFilter(this);
        setTextColour(link, windowTextColour());
    }
}

QString TForm3::buildWidthSuffix()
{
    return sizeof(void*) == 8 ? QStringLiteral(" x64") : QStringLiteral(" x86");
}

void TForm3::FormShow()
{
    Label1->setText(T("Quarvell [QRVL]"));
    Label3->setText(T("Version") + QLatin1Char(' ') + QLatin1String(qrvl::kVersion) + QLatin1Char(' ')
        + T("multithreaded"));
    Label6->setText(T("Uses: recompiled NifSkope and TESArchive"));
    Label7->setText(T("   Please endorse this tool on Nexus if it didn't ruin your game :)"));
    Label8->setText(T("Nexus link"));
    // Sized here and not in the constructor, because the width depends on the translated text.
    Label8->adjustSize();
    // The text was rebuilt from scratch above, so repeated showings do not pile up suffixes.
    Label3->setText(Label3->text() + buildWidthSuffix());
    setWindowTitle(T("About"));
    // The centred lines keep their places; a translation too long for one is set a little
    // smaller, from the design's size down, until it fits.
    const std::pair<QLabel*, std::pair<int, bool>> lines[] = {
        {Label1, {16, true}}, {Label3, {15, false}}, {Label6, {13, false}}, {Label7, {13, true}}};
    for (const auto& [line, design] : lines) {
        // Each showing starts again from the design size, so a shrink made for one language does
        // not carry over to the next.
        int pixels = design.first;
        line->setFont(windowFont(pixels, design.second));
        // Measured anew after each step, since the metrics belong to one font size. A Label6 text
        // 480 pixels wide at size 13 and 455 at size 12 stops at 12, as the label is 462 wide.
        // Size 8 is the floor, even for a text that is still too wide.
        while (pixels > 8 && QFontMetrics(line->font()).horizontalAdvance(line->text()) > line->width()) {
            --pixels;
            line->setFont(windowFont(pixels, design.second));
        }
    }
}

namespace {
// Opens the address; without a program for it the user still learns it, to use by hand.
void openOrSay(const QUrl& address, QWidget* owner)
{
    // The callback holds its own copy of the address, but owner is a bare pointer and must still
    // exist when it runs.
    openLink(address, owner,
        [address, owner] { ShowMessageBox(T("No program could open the link: ") + address.toString(), owner); });
}
} // namespace

void TForm3::Label5Click()
{
    openOrSay(QUrl(QStringLiteral("mailto:") + QString::fromUtf8(qrvl::kMakerMailAddress)), this);
}

void TForm3::Label8Click()
{
    openOrSay(QUrl(QString::fromUtf8(qrvl::kDownloadPageUrl)), this);
}

void TForm3::Label5MouseEnter()
{
    setTextColour(Label5, kLinkHover);
}

void TForm3::Label5MouseLeave()
{
    setTextColour(Label5, windowTextColour());
}

void TForm3::Label8MouseEnter()
{
    setTextColour(Label8, kLinkHover);
}

void TForm3::Label8MouseLeave()
{
    setTextColour(Label8, windowTextColour());
}

void TForm3::showEvent(QShowEvent* event)
{
    FormShow();
    if (Form1) {
        const QRect owner = Form1->frameGeometry();
        // Both sizes include the window frame. With Form1 at (100, 100) and 800 by 600, the centre
        // is (499, 399); a box of 598 by 160 then goes to (200, 319).
        move(owner.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
    QDialog::showEvent(event);
}

bool TForm3::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Label5 || watched == Label8) {
        const bool mail = watched == Label5;
        switch (event->type()) {
        case QEvent::Enter:
            mail ? Label5MouseEnter() : Label8MouseEnter();
            break;
        case QEvent::Leave:
            mail ? Label5MouseLeave() : Label8MouseLeave();
            break;
        case QEvent::MouseButtonRelease:
            // Other buttons fall through to the base class; a handled left release returns true,
            // so the label itself never receives it.
            if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
                break;
            mail ? Label5Click() : Label8Click();
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}
