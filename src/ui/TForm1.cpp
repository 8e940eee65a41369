/*
 * Builds the main window and connects its buttons, lists, menus and timers to handlers that store
 * settings or open dialogs and popup menus. The constructor creates the controls, then the timers,
 * network object and menus, and runs FormCreate last, when they exist. Placement goes through
 * m_anchors on each resize, after which FormResize shares out the grid columns. The current tab
 * selects the run kind, and pagesChange shows the controls that belong to it, some of which lie on
 * top of each other. Handlers for folder and edition store the choice and then rebuild the folder
 * hint.
 */
#include "ui/TForm1.h"

#include "app/DebugTrace.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "results/ProcessingLog.h"
#include "run/RunController.h"
#include "ui/Dialogs.h"
#include "ui/Forms.h"
#include "ui/Hints.h"
#include "ui/TForm1Texts.h"
#include "ui/OpenDocument.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/UiText.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

using namespace qrvl::ui;

namespace {

// 22 pixels taller than the design's 458 for the status row under the buttons.
constexpr QSize kClientSize(684, 480);
// The smallest outer size is 692 x 370; less the frame, that leaves this for the client area.
constexpr QSize kMinimumClientSize(684, 339);
const QColor kMaroon(0x80, 0x00, 0x00);
const QColor kRed(0xFF, 0x00, 0x00);
const QColor kLinkColour(0x41, 0x41, 0x41);

template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

template <std::size_t N> QStringList entryList(const char* const (&entries)[N])
{
    QStringList list;
    for (const char* entry : entries)
        list << QString::fromLatin1(entry);
    return list;
}

QComboBox* fixedList(QWidget* parent, const char* name, const QStringList& entries = {})
{
    auto* box = named(new QComboBox(parent), name);
    box->setEditable(false);
    box->addItems(entries);
    return box;
}

QTableWidget* resultGrid(QWidget* page, const char* name)
{
    auto* grid = named(new QTableWidget(1, 3, page), name);
    // The horizontal header is the grid's fixed first row; result rows follow it.
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(21);
    grid->verticalHeader()->setMinimumSectionSize(21);
    grid->setFrameShape(QFrame::NoFrame);
    grid->setShowGrid(true);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->verticalScrollBar()->setTracking(true);
    // FormResize sets the width of each column itself; a stretched last section would override the
    // one it gives column 2.
    grid->horizontalHeader()->setStretchLastSection(false);
    grid->setFont(windowFont(11));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid);
    return grid;
}

QToolButton* imageButton(QWidget* parent, const char* name, QStyle::StandardPixmap image)
{
    auto* button = named(new QToolButton(parent), name);
    button->setAutoRaise(true);
    button->setIcon(parent->style()->standardIcon(image));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

// Order matters: createControls and createComponents make what resizing and FormCreate work on,
// and createComponents reads m_options, which the initialiser list has filled by then.
TForm1::TForm1(TForm1Options options, QWidget* parent)
    : QWidget(parent), m_anchors(kClientSize), m_options(std::move(options))
{
    setObjectName(QStringLiteral("Form1"));
    setFont(windowFont(11));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setWindowIcon(style()->standardIcon(QStyle::SP_DriveHDIcon));
    setMinimumSize(kMinimumClientSize);
    createControls();
    createComponents();
    resize(kClientSize);
    FormCreate();
}

TForm1::~TForm1()
{
    FormDestroy();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    // Closing the main window ends the program in every mode; the "Debug Log" window,
    // which the user cannot close, must not keep it alive.
    if (event->isAccepted())
        QCoreApplication::quit();
}

void TForm1::createControls()
{
    Button1 = named(new QPushButton(this), "Button1");
    m_anchors.place(Button1, {8, 8, 105, 25});
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    skyrim = named(new QLineEdit(this), "skyrim");
    skyrim->setReadOnly(true);
    {
        QPalette palette = skyrim->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Button));
        skyrim->setPalette(palette);
    }
    m_anchors.place(skyrim, {119, 10, 290, 21}, AnchorLeft | AnchorTop | AnchorRight);
    connect(skyrim, &QLineEdit::textChanged, this, &TForm1::updateFolderHint);

    SpeedButton3 = imageButton(this, "SpeedButton3", QStyle::SP_DirIcon);
    m_anchors.place(SpeedButton3, {415, 6, 29, 27}, AnchorTop | AnchorRight);
    connect(SpeedButton3, &QToolButton::clicked, this, &TForm1::SpeedButton3Click);

    SpeedButton4 = imageButton(this, "SpeedButton4", QStyle::SP_FileDialogDetailedView);
    m_anchors.place(SpeedButton4, {447, 6, 29, 27}, AnchorTop | AnchorRight);
    connect(SpeedButton4, &QToolButton::clicked, this, &TForm1::SpeedButton4Click);

    langbox = fixedList(this, "langbox");
    m_anchors.place(langbox, {482, 9, 124, 21}, AnchorTop | AnchorRight);
    // activated: only a pick by the user, never a selection made by the program.
    connect(langbox, &QComboBox::activated, this, &TForm1::langboxChange);

    SpeedButton2 = imageButton(this, "SpeedButton2", QStyle::SP_BrowserReload);
    m_anchors.place(SpeedButton2, {614, 6, 29, 27}, AnchorTop | AnchorRight);
    connect(SpeedButton2, &QToolButton::clicked, this, &TForm1::SpeedButton2Click);

    SpeedButton1 = imageButton(this, "SpeedButton1", QStyle::SP_MessageBoxInformation);
    m_anchors.place(SpeedButton1, {648, 6, 29, 27}, AnchorTop | AnchorRight);
    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);

    Panel1 = named(new QLabel(this), "Panel1");
    Panel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Panel1->setFont(windowFont(11, true));
    setTextColour(Panel1, kMaroon);
    Panel1->hide();
    m_anchors.place(Panel1, {158, 36, 517, 21}, AnchorTop | AnchorRight);

    pages = named(new QTabWidget(this), "pages");
    TabSheet1 = named(new QWidget, "TabSheet1");
    TabSheet3 = named(new QWidget, "TabSheet3");
    TabSheet2 = named(new QWidget, "TabSheet2");
    sg = resultGrid(TabSheet1, "sg");
    sg2 = resultGrid(TabSheet3, "sg2");
    sg3 = resultGrid(TabSheet2, "sg3");
    // Tab captions are never translated.
    pages->addTab(TabSheet1, QStringLiteral("DDS"));
    // currentKind casts the tab index to RunKind, so the pages have to be added in the order of
    // its values. The pages were made without a parent; addTab takes them over.
    pages->addTab(TabSheet3, QStringLiteral("NIF"));
    pages->addTab(TabSheet2, QStringLiteral("BSA"));
    pages->setCurrentIndex(0);
    m_anchors.place(pages, {8, 39, 669, 381}, AnchorLeft | AnchorTop | AnchorRight | AnchorBottom);
    // The tab page takes its new width after the window's resize event; follow it too.
    sg->installEventFilter(this);
    // Connected after the pages are added: the first addTab already emits currentChanged, and
    // pagesChange would then reach for nmthreads, link and other controls that are not created
    // yet.
    connect(pages, &QTabWidget::currentChanged, this, &TForm1::pagesChange);
    // Panel1 lies over the tab row's free end.
    Panel1->raise();

    Button2 = named(new QPushButton(this), "Button2");
    m_anchors.place(Button2, {8, 426, 82, 25}, AnchorLeft | AnchorBottom);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

    Button5 = named(new QPushButton(this), "Button5");
    m_anchors.place(Button5, {93, 426, 60, 25}, AnchorLeft | AnchorBottom);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);

    link = named(new QLabel(this), "link");
    link->setCursor(Qt::PointingHandCursor);
    link->setFont(windowFont(11, true));
    setTextColour(link, kLinkColour);
    link->hide();
    // QLabel has no clicked signal, so hovering and clicking reach the link handlers through
    // eventFilter.
    link->installEventFilter(this);
    m_anchors.place(link, {158, 431, 55, 13}, AnchorLeft | AnchorBottom);

    Label1 = named(new QLabel(this), "Label1");
    m_anchors.place(Label1, {158, 432, 43, 13}, AnchorLeft | AnchorBottom);

    nmthreads = fixedList(this, "nmthreads", entryList(qrvl::kDDSThreadEntries));
    m_anchors.place(nmthreads, {207, 428, 48, 21}, AnchorLeft | AnchorBottom);
    connect(nmthreads, &QComboBox::activated, this, &TForm1::nmthreadsChange);

    nmthreads2 = fixedList(this, "nmthreads2", entryList(qrvl::kNIFThreadEntries));
    nmthreads2->hide();
    // Same rectangle as nmthreads: pagesChange shows at most one of the two, by tab.
    m_anchors.place(nmthreads2, {207, 428, 48, 21}, AnchorLeft | AnchorBottom);
    connect(nmthreads2, &QComboBox::activated, this, &TForm1::nmthreads2Change);

    queue = named(new QLabel(this), "queue");
    queue->setAlignment(Qt::AlignCenter);
    queue->setFont(windowFont(11, true));
    m_anchors.place(queue, {265, 431, 210, 20}, AnchorLeft | AnchorRight | AnchorBottom);

    // The position is what gets stored as BSAoption, and position 1, "DDS Only", is tested by
    // number in bsaoptChange and pagesChange, so the order must not change.
    bsaopt = fixedList(this, "bsaopt", {"DDS + NIF", "DDS Only", "NIF Only"});
    bsaopt->hide();
    m_anchors.place(bsaopt, {483, 428, 99, 21}, AnchorRight | AnchorBottom);
    connect(bsaopt, &QComboBox::activated, this, &TForm1::bsaoptChange);

    Button4 = named(new QPushButton(this), "Button4");
    m_anchors.place(Button4, {482, 426, 101, 25}, AnchorRight | AnchorBottom);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);

    Button3 = named(new QPushButton(this), "Button3");
    m_anchors.place(Button3, {588, 426, 88, 25}, AnchorRight | AnchorBottom);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);

    ProgressBar1 = named(new QProgressBar(this), "ProgressBar1");
    ProgressBar1->setRange(0, kProgressSteps);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(true);
    m_anchors.place(ProgressBar1, {8, 456, 260, 18}, AnchorLeft | AnchorBottom);

    currentfile = named(new QLabel(this), "currentfile");
    // Plain text keeps a file name with a character such as < from being taken for rich text.
    currentfile->setTextFormat(Qt::PlainText);
    m_anchors.place(currentfile, {274, 456, 402, 18}, AnchorLeft | AnchorRight | AnchorBottom);
}

void TForm1::createComponents()
{
    od1 = named(new QFileDialog(this), "od1");

    // The timers are created stopped; of the five only Timer4, which blinks Panel1, is started
    // here.
    auto timer = [this](const char* name, int interval, void (TForm1::*handler)()) {
        auto* t = named(new QTimer(this), name);
        t->setInterval(interval);
        connect(t, &QTimer::timeout, this, handler);
        return t;
    };
    Timer1 = timer("Timer1", 100, &TForm1::Timer1Timer);
    Timer2 = timer("Timer2", 1000, &TForm1::Timer2Timer);
    Timer3 = timer("Timer3", 1000, &TForm1::Timer3Timer);
    Timer4 = timer("Timer4", 1000, &TForm1::Timer4Timer);
    Timeout = timer("Timeout", m_options.baseListTimeoutMs, &TForm1::TimeoutTimer);
    Timer4->start();

    HttpCli1 = named(new QNetworkAccessManager(this), "HttpCli1");
    htmlhint = new THtmlHint(this);

    // The action starts without a caption. Its handler hangs on triggered, which a user's pick
    // emits and setChecked does not, so check marks set by the program run no handler and write no
    // setting.
    auto item = [this](QMenu* menu, const char* name, void (TForm1::*handler)()) {
        QAction* action = menu->addAction(QString());
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, handler);
        return action;
    };

    logpopup = named(new QMenu(this), "logpopup");
    HTMLLogs1 = named(logpopup->addMenu(QString()), "HTMLLogs1");
    HTMLLogs1->menuAction()->setObjectName(QStringLiteral("HTMLLogs1"));
    Open1 = item(HTMLLogs1, "Open1", &TForm1::Open1Click);
    Clear1 = item(HTMLLogs1, "Clear1", &TForm1::Clear1Click);
    Clearhashes1 = named(logpopup->addMenu(QString()), "Clearhashes1");
    Clearhashes1->menuAction()->setObjectName(QStringLiteral("Clearhashes1"));
    DDShashes1 = item(Clearhashes1, "DDShashes1", &TForm1::DDShashes1Click);
    NIFhashes1 = item(Clearhashes1, "NIFhashes1", &TForm1::NIFhashes1Click);
    BSAhashes1 = item(Clearhashes1, "BSAhashes1", &TForm1::BSAhashes1Click);
    Allhashes1 = item(Clearhashes1, "Allhashes1", &TForm1::Allhashes1Click);
    Undolastrun1 = item(logpopup, "Undolastrun1", &TForm1::Undolastrun1Click);
    Problems1 = item(logpopup, "Problems1", &TForm1::Problems1Click);

    folderpopup = named(new QMenu(this), "folderpopup");
    folderGroup = new QActionGroup(this);
    // In an exclusive group checking one entry unchecks the other, so the handlers set just the
    // one picked.
    folderGroup->setExclusive(true);
    Skyrimoriginal1 = item(folderpopup, "Skyrimoriginal1", &TForm1::Skyrimoriginal1Click);
    Standalonefolder1 = item(folderpopup, "Standalonefolder1", &TForm1::Standalonefolder1Click);
    for (QAction* action : {Skyrimoriginal1, Standalonefolder1}) {
        action->setCheckable(true);
        folderGroup->addAction(action);
    }
    Skyrimoriginal1->setChecked(true);
    folderpopup->addSeparator();
    // A group of its own keeps the edition independent of the folder choice in the same menu.
    editionGroup = new QActionGroup(this);
    editionGroup->setExclusive(true);
    OriginalEdition1 = item(folderpopup, "OriginalEdition1", &TForm1::OriginalEdition1Click);
    SpecialEdition1 = item(folderpopup, "SpecialEdition1", &TForm1::SpecialEdition1Click);
    for (QAction* action : {OriginalEdition1, SpecialEdition1}) {
        action->setCheckable(true);
        editionGroup->addAction(action);
    }
    OriginalEdition1->setChecked(true);

    optionpopup = named(new QMenu(this), "optionpopup");
    msn = item(optionpopup, "msn", &TForm1::msnClick);
    msn->setCheckable(true);
    KeepOriginals1 = item(optionpopup, "KeepOriginals1", &TForm1::KeepOriginals1Click);
    KeepOriginals1->setCheckable(true);
    UseBC71 = item(optionpopup, "UseBC71", &TForm1::UseBC71Click);
    UseBC71->setCheckable(true);
    UseBC71->setChecked(true);
}

// ---------------------------------------------------------------------------- layout

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // FormResize reads the width of sg, so the controls are placed first; where the tab page
    // follows later, eventFilter calls FormResize again.
    m_anchors.apply(event->size());
    FormResize();
}

// Gives each grid's two size columns what fitSizeColumns stored, but at least 130 pixels, and
// column 0 the rest. With sg 665 wide and nothing stored that is 665 - 8 - 130 - 130 = 397. The
// width of sg serves for all three grids, so watching sg alone for resizes is enough.
void TForm1::FormResize()
{
    for (QTableWidget* grid : {sg, sg2, sg3}) {
        const auto [before, after] = m_sizeColumns[grid];
        const int beforeWidth = std::max(130, before);
        const int afterWidth = std::max(130, after);
        grid->setColumnWidth(2, afterWidth);
        grid->setColumnWidth(1, beforeWidth);
        grid->setColumnWidth(0, sg->width() - 8 - beforeWidth - afterWidth);
    }
    update();
}

// Widens the two size columns when a text needs more room than those before it since the last
// reset; they never shrink here. A text 150 pixels wide asks for 162 and gets it, one of 90 asks
// for 102 and still shows at the 130 that FormResize keeps as minimum.
void TForm1::fitSizeColumns(QTableWidget* grid, const QString& before, const QString& after)
{
    // The cell's margins and a grid line around the text.
    const QFontMetrics metrics(grid->font());
    auto& [beforeWidth, afterWidth] = m_sizeColumns[grid];
    const int needBefore = metrics.horizontalAdvance(before) + 12;
    const int needAfter = metrics.horizontalAdvance(after) + 12;
    // Leaves before FormResize when the texts fit, so filling many rows costs a layout only when a
    // column grows.
    if (needBefore <= beforeWidth && needAfter <= afterWidth)
        return;
    beforeWidth = std::max(beforeWidth, needBefore);
    afterWidth = std::max(afterWidth, needAfter);
    FormResize();
}

// Zero widths bring the columns back to the minimum of 130 and let fitSizeColumns measure afresh;
// without this one long text would keep them wide.
void TForm1::resetSizeColumns(QTableWidget* grid)
{
    m_sizeColumns[grid] = {0, 0};
    FormResize();
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A show event also comes when the window is shown again, but the centring and FormShow belong
    // to the first one.
    if (m_shown)
        return;
    m_shown = true;
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // Runs once the window is on screen, so the boxes it asks have their owner visible.
    QMetaObject::invokeMethod(this, &TForm1::FormShow, Qt::QueuedConnection);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == sg && event->type() == QEvent::Resize)
        FormResize();
    if (watched == link) {
        switch (event->type()) {
        case QEvent::Enter:
            linkMouseEnter();
            break;
        case QEvent::Leave:
            linkMouseLeave();
            break;
        case QEvent::MouseButtonRelease:
            // Releases of other buttons fall through to the normal handling; a left release counts
            // as a click and is consumed by returning true.
            if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
                break;
            linkClick();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------- handlers

qrvl::RunKind TForm1::currentKind() const
{
    return static_cast<qrvl::RunKind>(pages->currentIndex());
}

// Runs on a tab change and sets the visibility of each shared control outright, so it does not
// depend on the tab left behind. On the DDS tab nmthreads, Label1 and Button4 show; on the NIF tab
// nmthreads2 takes the place of nmthreads and Panel1 joins; on the BSA tab link and bsaopt replace
// the others.
void TForm1::pagesChange()
{
    using qrvl::RunKind;
    const RunKind tab = currentKind();
    nmthreads->setVisible(tab == RunKind::Dds);
    nmthreads2->setVisible(tab == RunKind::Nif);
    link->setVisible(tab == RunKind::Bsa);
    Label1->setVisible(tab != RunKind::Bsa);
    bsaopt->setVisible(tab == RunKind::Bsa);
    // On the archive tab the button is hidden and keeps its caption.
    if (tab != RunKind::Bsa)
        Button4->setText((tab == RunKind::Nif ? QStringLiteral("NIF ") : QStringLiteral("DDS ")) +
                         T(text::kExclusions));
    // Button4 and bsaopt lie over each other, so one is shown exactly where the other is not.
    Button4->setVisible(tab != RunKind::Bsa);
    // Panel1 shows on the NIF tab, and on the BSA tab with "DDS + NIF" (0) or "NIF Only" (2), but
    // not with "DDS Only" (1).
    Panel1->setVisible(tab == RunKind::Nif || (tab == RunKind::Bsa && bsaopt->currentIndex() != 1));
}

// Stores the position in the list, not the number shown there. In debug mode nothing is written,
// so the stored value stays as it was.
void TForm1::nmthreadsChange()
{
    if (!qrvl::debugMode())
        writeSetting("DDSThreads", std::to_string(nmthreads->currentIndex()));
}

void TForm1::nmthreads2Change()
{
    if (!qrvl::debugMode())
        writeSetting("NIFThreads", std::to_string(nmthreads2->currentIndex()));
}

void TForm1::bsaoptChange()
{
    const int index = bsaopt->currentIndex();
    writeSetting("BSAoption", std::to_string(index));
    // The tab needs no test as in pagesChange: bsaopt is visible, and can be picked from, on the
    // BSA tab alone.
    Panel1->setVisible(index != 1);
}

void TForm1::msnClick()
{
    // The menu item has already toggled its check mark when this runs.
    writeSetting("MSN", msn->isChecked() ? "1" : "0");
}

void TForm1::KeepOriginals1Click()
{
    writeSetting(qrvl::kKeyKeepOriginals, KeepOriginals1->isChecked() ? "1" : "0");
}

void TForm1::UseBC71Click()
{
    writeSetting(qrvl::kKeyUseBC7, UseBC71->isChecked() ? "1" : "0");
}

// The group unchecks Standalonefolder1, and "1" is stored where the other handler stores "2". The
// hint is rebuilt because the edition it names is worked out from the current choices.
void TForm1::Skyrimoriginal1Click()
{
    Skyrimoriginal1->setChecked(true);
    writeSetting("TreatFolder", "1");
    updateFolderHint();
}

void TForm1::Standalonefolder1Click()
{
    Standalonefolder1->setChecked(true);
    writeSetting("TreatFolder", "2");
    updateFolderHint();
}

void TForm1::OriginalEdition1Click()
{
    OriginalEdition1->setChecked(true);
    writeSetting(qrvl::kKeyGameEdition, "0");
    updateFolderHint();
}

void TForm1::SpecialEdition1Click()
{
    SpecialEdition1->setChecked(true);
    writeSetting(qrvl::kKeyGameEdition, "1");
    updateFolderHint();
}

void TForm1::SpeedButton1Click()
{
    // Form3 is null until the windows after this one are created, and this window's constructor
    // runs first.
    if (Form3)
        Form3->exec();
}

void TForm1::SpeedButton2Click()
{
    StartBaseListUpdate();
}

void TForm1::SpeedButton3Click()
{
    folderpopup->popup(popupPoint(SpeedButton3));
}

void TForm1::SpeedButton4Click()
{
    optionpopup->popup(popupPoint(SpeedButton4));
}

void TForm1::Button3Click()
{
    logpopup->popup(popupPoint(Button3));
}

// Gives the screen point just under the button's left edge. geometry() is in the parent's
// coordinates, hence the mapping through the parent. SpeedButton3 at (415, 6) and 27 high gives
// (415, 33) in the window; bottom() would give 32, a pixel inside the button.
QPoint TForm1::popupPoint(const QWidget* button)
{
    const QRect r = button->geometry();
    return button->parentWidget()->mapToGlobal(QPoint(r.left(), r.top() + r.height()));
}

// Builds the hint of the folder box from Button1's tooltip, the edition and, unless the box is
// empty, its text. The tooltip is read as it is now, so a new one on Button1 shows here after the
// next call.
void TForm1::updateFolderHint()
{
    const qrvl::GameEdition edition = qrvl::runEdition(currentChoices(false));
    QString hint = Button1->toolTip() + QStringLiteral("<br/><br/>") + T(text::kGameEditionHint) +
                   QStringLiteral("<b>") + T(qrvl::editionName(edition)) + QStringLiteral("</b>");
    // The hint is rich text, so the folder is escaped; a name like "a<b" could otherwise be taken
    // for a tag.
    if (!skyrim->text().isEmpty())
        hint += QStringLiteral("<br/><br/>") + skyrim->text().toHtmlEscaped();
    THtmlHint::setHint(skyrim, hint);
}

namespace {
// Where the folder dialog opens: the box's folder, or the nearest folder above it that
// still exists; the home folder when the box names none.
QString browseStart(const QString& boxText)
{
    // For "/g/old/sub/" with only "/g" left on disk the loop tries "/g/old/sub/", "/g/old/sub" and
    // "/g/old" and returns "/g"; the closing slash costs one extra round.
    QString folder = boxText;
    while (!folder.isEmpty()) {
        const QFileInfo info(folder);
        if (info.isDir())
            return info.absoluteFilePath();
        const QString parent = info.dir().path();
        // The root is its own parent, so climbing must stop there. A relative name comes down to
        // ".", which would open the program's current folder; the home folder is used instead.
        if (parent == folder || parent == QStringLiteral("."))
            break;
        folder = parent;
    }
    return QDir::homePath();
}
} // namespace

void TForm1::Button1Click()
{
    od1->setWindowTitle(T(text::kBrowse));
    od1->setDirectory(browseStart(skyrim->text()));
    if (const std::optional<QString> folder = dialogs().browseFolder(this, *od1))
        skyrim->setText(withTrailingSeparator(*folder));
    // Stored also after a cancel, with the box as it stands.
    writeSetting("PathToSkyrim", skyrim->text().toStdString());
    // setText already refreshes the hint through textChanged when the text differs; this call
    // covers an unchanged box too.
    updateFolderHint();
}

// Opens the exclusion editor of the current tab, Form2 for DDS and Form4 for NIF. exec keeps the
// editor modal until it is closed.
void TForm1::Button4Click()
{
    // The archive tab hides the button; a click that still arrives does nothing.
    switch (currentKind()) {
    case qrvl::RunKind::Dds:
        if (Form2)
            Form2->exec();
        break;
    case qrvl::RunKind::Nif:
        if (Form4)
            Form4->exec();
        break;
    case qrvl::RunKind::Bsa:
        break;
    }
}

void TForm1::linkClick()
{
    // The note was written for another packer; what this program does follows it.
    ShowMessageBox(T(text::kReadThisNote) + QStringLiteral("\r\n\r\n") + T(text::kReadThisHere), this);
}

void TForm1::linkMouseEnter()
{
    setTextColour(link, Qt::black);
}

void TForm1::linkMouseLeave()
{
    setTextColour(link, kLinkColour);
}

void TForm1::Timer4Timer()
{
    // Ticks whether the panel is visible or not, so the blink keeps its phase.
    setTextColour(Panel1, m_blinkState ? kMaroon : kRed);
    m_blinkState = !m_blinkState;
}

namespace {
// Empty when there is no context, which the callers treat as no log. The folder and file name are
// joined without a separator, so dataFolder has to end with one.
std::string processingLogPath(const qrvl::AppContext* context)
{
    return context ? context->dataFolder + qrvl::kProcessingLogFileName : std::string();
}
} // namespace

void TForm1::Open1Click()
{
    const std::string log = processingLogPath(m_context.get());
    // With the error_code overload exists reports a failed query as false instead of throwing, so
    // that case ends in the "Log is empty" message.
    std::error_code ec;
    if (!log.empty() && std::filesystem::exists(log, ec)) {
        openDocument(fromUtf8(log), this,
            [this, log] { ShowMessageBox(T("No program could open the log: ") + fromUtf8(log), this); });
    } else
        ShowMessageBox(T("Log is empty"), this);
}

void TForm1::Clear1Click()
{
    const std::string log = processingLogPath(m_context.get());
    // symlink_status looks at the link itself, so a link whose target is gone also counts as
    // something to ask about.
    std::error_code ec;
    // Every report of every run goes with it: asked first, unless there is nothing to lose.
    if (!log.empty() && std::filesystem::exists(std::filesystem::symlink_status(log, ec)) &&
        !dialogs().askYesNo(this, T(text::kClear),
                            T("Delete the processing log with the reports of all earlier runs?") +
                                QStringLiteral("\r\n") + fromUtf8(log),
                            Dialogs::Icon::Warning))
        return;
    // Reached when nothing is on disk or the user agreed to the deletion. Without a context the
    // path is empty and the result is settled without calling ClearProcessingLog.
    const auto result = log.empty() ? qrvl::ClearLogResult::AlreadyEmpty : qrvl::ClearProcessingLog(log);
    ShowMessageBox(T(qrvl::ClearLogMessage(result)), this);
}

