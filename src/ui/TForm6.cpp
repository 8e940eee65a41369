#include "ui/TForm6.h"

#include "app/DebugTrace.h"
#include "ui/UiText.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

TForm6::TForm6(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("Form6"));
    setWindowTitle(QStringLiteral("Debug Log"));
    // Closing the main window ends the program even while this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFont(qrvl::ui::windowFont(11));
    setBackgroundRole(QPalette::Window);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);

    resize(688, 171);
    move(30, 30);

    // The sink calls this under its lock, in the order of the appends; posting keeps
    // that order and never waits for the user-interface thread.
    m_traceListener = qrvl::debugTrace().subscribe(
        [this](const std::string& line) { appendLine(qrvl::ui::fromUtf8(line)); });
}

TForm6::~TForm6()
{
    qrvl::debugTrace().unsubscribe(m_traceListener);
}

void TForm6::appendLine(const QString& line)
{
    // Always queued, also from the user-interface thread, so every caller shares one order.
    QMetaObject::invokeMethod(
        Memo1, [memo = Memo1, line] { memo->appendPlainText(line); }, Qt::QueuedConnection);
}

void TForm6::closeEvent(QCloseEvent* event)
{
    // The user cannot close the log (a close from the window system); it goes with the
    // program, whose quit asks every window to close and would stop at a refusal.
    if (event->spontaneous())
        event->ignore();
    else
        event->accept();
}
