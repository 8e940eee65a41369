#pragma once

#include "ui/TForm1.h"

#include <memory>

class QApplication;
class TForm2;
class TForm3;
class TForm4;
class TForm5;
class TForm6;

// The six windows of the program, reachable from every handler as the designer's globals
// are. Set while a ProgramWindows exists, null otherwise.
extern TForm1* Form1;
extern TForm2* Form2;
extern TForm3* Form3;
extern TForm4* Form4;
extern TForm5* Form5;
extern TForm6* Form6;

namespace qrvl::ui {

// The application object's part of the program entry: title and hint timing.
void setUpApplication(QApplication& app);

// Creates the six windows in their fixed order (the main window's creation runs the
// start-up sequence before the others exist) and owns them.
class ProgramWindows {
public:
    explicit ProgramWindows(TForm1Options options = {});
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm3> form3;
    std::unique_ptr<TForm4> form4;
    std::unique_ptr<TForm5> form5;
    std::unique_ptr<TForm6> form6;
};

} // namespace qrvl::ui
