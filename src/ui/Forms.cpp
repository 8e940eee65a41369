#include "ui/Forms.h"

#include "ui/Hints.h"
#include "ui/TForm1Texts.h"
#include "ui/TForm2.h"
#include "ui/TForm3.h"
#include "ui/TForm4.h"
#include "ui/TForm5.h"
#include "ui/TForm6.h"

#include <QApplication>

TForm1* Form1 = nullptr;
TForm2* Form2 = nullptr;
TForm3* Form3 = nullptr;
TForm4* Form4 = nullptr;
TForm5* Form5 = nullptr;
TForm6* Form6 = nullptr;

namespace qrvl::ui {

void setUpApplication(QApplication& app)
{
    // The main window is the first top-level window and the only one that ends the
    // program when closed; the others opt out of that themselves.
    app.setQuitOnLastWindowClosed(true);
    QApplication::setApplicationName(QString::fromLatin1(text::kProduct));
    installHintTiming(app);
}

ProgramWindows::ProgramWindows(TForm1Options options)
{
    // The main window's constructor runs the start-up sequence; the globals are set as
    // each window exists, so a later window may already reach the earlier ones.
    form1 = std::make_unique<TForm1>(std::move(options));
    Form1 = form1.get();
    form2 = std::make_unique<TForm2>();
    Form2 = form2.get();
    form3 = std::make_unique<TForm3>();
    Form3 = form3.get();
    form4 = std::make_unique<TForm4>();
    Form4 = form4.get();
    form5 = std::make_unique<TForm5>();
    Form5 = form5.get();
    form6 = std::make_unique<TForm6>();
    Form6 = form6.get();
}

ProgramWindows::~ProgramWindows()
{
    // The main window goes first: its release joins worker threads, which may still
    // write to the Debug Log until then.
    form1.reset();
    Form1 = nullptr;
    form2.reset();
    Form2 = nullptr;
    form3.reset();
    Form3 = nullptr;
    form4.reset();
    Form4 = nullptr;
    form5.reset();
    Form5 = nullptr;
    form6.reset();
    Form6 = nullptr;
}

} // namespace qrvl::ui
