/*
 * Lets the user edit an exclusion list as plain text, one mask to a line, in a fixed-size dialog.
 * The constructor builds the widgets, FormShow fills in the translated texts and fits the size to
 * them, and FormCreate then loads the list file and copies the list into Memo1. From there text
 * flows the other way: a change in Memo1 replaces the list's lines, through m_file where there is
 * one and directly otherwise. Masks are checked and the file is written when the button is
 * pressed.
 */
#include "ui/MaskEditor.h"

#include "app/Startup.h"
#include "exclusions/BaseListUpdate.h"
#include "exclusions/Exclusions.h"
#include "ui/Dialogs.h"
#include "ui/Forms.h"
#include "ui/UiText.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace qrvl::ui {

namespace {

constexpr int kDesignWidth = 479;
// 34 pixels taller than the design's 386 for the two lines on sets.
constexpr int kHeight = 420;
constexpr int kButtonWidth = 143;

// Tahoma where installed, else the narrow face the main window falls back to.
QFont tahoma(bool bold = false)
{
    return windowFont(11, bold);
}

QLabel* label(QWidget* parent, const char* name, int x, int y)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->move(x, y);
    return l;
}

// The data folder the editors keep their files in; empty before start-up made it.
std::string dataFolder()
{
    return (Form1 && Form1->context()) ? Form1->context()->dataFolder : std::string();
}

} // namespace

// kind and list are kept as references, so both must outlive the dialog.
TMaskEditor::TMaskEditor(const MaskEditorKind& kind, UserMaskList& list, QWidget* parent)
    : QDialog(parent), m_kind(kind), m_list(list)
{
    setObjectName(QString::fromLatin1(kind.objectName));
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint);
    setFont(tahoma());
    setFixedSize(kDesignWidth, kHeight);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(8, 8, 463, 264);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);

    Label1 = label(this, "Label1", 8, 284);
    Label1->setFont(tahoma(true));
    Label2 = label(this, "Label2", 8, 305);
    Label3 = label(this, "Label3", 6, 324);
    Label4 = label(this, "Label4", 8, 344);
    Label5 = label(this, "Label5", 8, 364);
    Label6 = label(this, "Label6", 8, 384);

    Button1 = new QPushButton(this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(kDesignWidth - 8 - kButtonWidth, 353, kButtonWidth, 25);
    Button1->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TMaskEditor::Button1Click);

    FormShow();
    FormCreate();
    connect(Memo1, &QPlainTextEdit::textChanged, this, &TMaskEditor::memoChanged);
}

// Defined here because the header only forward-declares UserListFile, and unique_ptr needs the
// complete type to delete it.
TMaskEditor::~TMaskEditor() = default;

QString TMaskEditor::listFile() const
{
    const std::string folder = dataFolder();
    return folder.empty() ? QString() : fromUtf8(folder + m_kind.fileName);
}

void TMaskEditor::FormCreate()
{
    const std::string folder = dataFolder();
    if (folder.empty())
        return;
    // The two names are joined as they are, so the folder text has to end with a separator.
    m_file = std::make_unique<UserListFile>(m_list, folder + m_kind.fileName);
    std::string error;
    if (!m_file->load(&error))
        ShowMessageBox(T("Failed to read the exclusion list: ") + fromUtf8(error), Form1);

    QStringList lines;
    for (const std::string& line : m_list.lines())
        lines << fromUtf8(line);
    // setPlainText emits textChanged; the flag keeps memoChanged from treating this fill as an
    // edit by the user once the signal is connected.
    m_loading = true;
    Memo1->setPlainText(lines.join(QLatin1Char('\n')));
    m_loading = false;
}

void TMaskEditor::FormShow()
{
    setWindowTitle(T(m_kind.caption));
    Label1->setText(T("Symbol * replaces several characters, ? - one character."));
    Label2->setText(T("Masks are applied to the full file paths, e.g.:"));
    Label3->setText(QString::fromLatin1(m_kind.examplePath));
    Label4->setText(T("Mask to exclude this file will be: ") + QString::fromLatin1(m_kind.fileExample));
    Label5->setText(T("Mask to exclude the whole folder: ") + QString::fromLatin1(m_kind.folderExample));
    // The line break is replaced after the lookup, so T gets its key with the \r\n in it.
    Label6->setText(T("Sets: [abc] one of the characters in brackets, [!abc] any other one, [a-z] a range;\r\n"
                      "[[] is \"[\" itself: *\\[[]SOS] Body\\*")
                            .replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    Button1->setText(T("Save && Close"));
    int widest = 0;
    for (QLabel* l : {Label1, Label2, Label3, Label4, Label5, Label6}) {
        l->adjustSize();
        // QRect's right() is x + width - 1, so a label at 8 that is 300 wide gives 307, and the 1
        // added makes it 308, the first free column.
        widest = std::max(widest, l->geometry().right() + 1);
    }
    // Some translations are wider than the design: the editor grows to show them whole, the
    // list with it, and the button stays at the right end beside the two example lines.
    const int beside = std::max(Label4->geometry().right(), Label5->geometry().right()) + 1 + 8;
    // With widest 520 and beside 368 the candidates are 479, 528 and 519, so the dialog becomes
    // 528 wide, the list 512, and the button starts at 377.
    const int width = std::max({kDesignWidth, widest + 8, beside + kButtonWidth + 8});
    setFixedSize(width, kHeight);
    Memo1->resize(width - 16, Memo1->height());
    Button1->move(width - 8 - kButtonWidth, Button1->y());
}

void TMaskEditor::showEvent(QShowEvent* event)
{
    // Comes before the centring, which uses the size that FormShow may have changed for longer
    // texts.
    FormShow();
    if (Form1) {
        const QRect owner = Form1->frameGeometry();
        move(owner.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
    QDialog::showEvent(event);
}

void TMaskEditor::memoChanged()
{
    if (m_loading)
        return;
    // The whole text is passed on at each change and not checked here, so a half-typed mask is in
    // the list until it is finished.
    std::vector<std::string> lines = SplitLines(Memo1->toPlainText().toStdString());
    if (m_file)
        m_file->edit(std::move(lines));
    else
        m_list.replace(std::move(lines));
}

void TMaskEditor::Button1Click()
{
    // A malformed mask would fail every file of the next run: it is pointed at here, and
    // the editor stays open to have it mended.
    const std::vector<std::string> lines = SplitLines(Memo1->toPlainText().toStdString());
    if (const auto problem = FindBadMask(lines)) {
        const QTextBlock block = Memo1->document()->findBlockByNumber(problem->line - 1);
        QTextCursor cursor(block);
        // KeepAnchor turns the move into a selection of the whole line.
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        Memo1->setTextCursor(cursor);
        ShowMessageBox(T("Invalid mask in line ") + QString::number(problem->line) + QStringLiteral(":\r\n")
                + fromUtf8(problem->mask) + QStringLiteral("\r\n\r\n") + fromUtf8(MaskProblemText(*problem)),
            Form1);
        Memo1->setFocus();
        return;
    }
    std::string error;
    if (!m_file)
        error = "the program has no data folder";
    else if (m_file->save(&error)) {
        // A successful save leaves the method here; a missing folder or a failed save goes on to
        // the message, with the editor still open.
        accept();
        return;
    }
    ShowMessageBox(T(kSaveListFailedText) + fromUtf8(error), Form1);
}

} // namespace qrvl::ui
