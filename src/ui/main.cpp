#include "ui/Forms.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    qrvl::ui::setUpApplication(app);

    TForm1Options options;
    options.parameters = QApplication::arguments().mid(1);
    qrvl::ui::ProgramWindows windows(std::move(options));
    // Start-up has shown why the program cannot work (no data folder, or no encoder context).
    if (!windows.form1->startedUp() || windows.form1->endRequested())
        return 1;
    // Only the main window is shown; its show handler asks for the backup confirmation.
    windows.form1->show();
    return app.exec();
}
