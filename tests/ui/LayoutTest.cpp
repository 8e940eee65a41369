// Every window laid out offscreen in each language we ship: no label's text is wider than
// its space, no label or button reaches past its window, and no push button's text is cut.
#include "WindowFixture.h"

#include "ui/Forms.h"
#include "ui/ProblemsWindow.h"
#include "ui/TForm2.h"
#include "ui/TForm4.h"
#include "ui/TForm1.h"
#include "ui/TForm3.h"
#include "ui/TForm5.h"
#include "ui/TForm6.h"
#include "ui/UiText.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QStyle>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

namespace {

// What is wrong with the texts of `window`'s labels and buttons; empty when all fit.
QStringList clippedTexts(QWidget* window)
{
    QStringList faults;
    const QRect inside = window->rect();
    // The search is recursive, and a dialog owned by this window also turns up in it. Its window()
    // is the dialog itself, so the next test drops it, along with controls on pages that are not
    // current.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->window() != window || !widget->isVisibleTo(window))
            continue;
        const QString name = window->objectName() + QLatin1Char('.') + widget->objectName();
        const QFontMetrics metrics(widget->font());
        // Mapped to window coordinates, because geometry() would be relative to the parent and
        // could not be compared with `inside`.
        const QRect place(widget->mapTo(window, QPoint(0, 0)), widget->size());
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->pixmap().isNull() && !label->text().isEmpty()) {
            int widest = 0;
            // A text with line breaks needs only the width of its longest line, so each line is
            // measured alone.
            for (const QString& line : label->text().split(QLatin1Char('\n')))
                widest = std::max(widest, metrics.horizontalAdvance(line));
            // A wrapping label breaks its lines to fit, so only the others can be too wide here.
            if (!label->wordWrap() && widest > label->contentsRect().width())
                faults << QStringLiteral("%1: text %2 px in %3 px: %4")
                              .arg(name)
                              .arg(widest)
                              .arg(label->contentsRect().width())
                              .arg(label->text());
            if (!inside.contains(place))
                faults << QStringLiteral("%1 reaches past its window: %2").arg(name, label->text());
            // Where the text is drawn must not run under a control beside it.
            const QRect contents = label->contentsRect().translated(place.topLeft());
            // A label's box may overlap a button as long as its letters do not. With contents 200
            // px wide starting at x = 10 and a right-aligned text of 60 px, the drawn part starts
            // at 10 + 200 - 60 = 150.
            const QRect drawn = QStyle::alignedRect(label->layoutDirection(), label->alignment(),
                                                    QSize(widest, contents.height()), contents);
            // Only siblings are compared, and of these only buttons and combo boxes.
            for (QWidget* other : widget->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (other == widget || !other->isVisibleTo(window) ||
                    !(qobject_cast<QAbstractButton*>(other) || qobject_cast<QComboBox*>(other)))
                    continue;
                const QRect otherPlace(other->mapTo(window, QPoint(0, 0)), other->size());
                if (drawn.intersects(otherPlace))
                    faults << QStringLiteral("%1 runs under %2: %3").arg(name, other->objectName(), label->text());
            }
        }
        if (auto* button = qobject_cast<QPushButton*>(widget); button && !button->text().isEmpty()) {
            QString shown = button->text();
            // A doubled ampersand is drawn as one, so it is measured as one.
            shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
            // Leaves 8 px for the button's frame: a 70 px text passes at a width of 78 and is
            // reported at 77.
            if (metrics.horizontalAdvance(shown) + 8 > button->width())
                faults << QStringLiteral("%1: button text cut: %2").arg(name, shown);
            if (!inside.contains(place))
                faults << QStringLiteral("%1 reaches past its window: %2").arg(name, shown);
        }
    }
    return faults;
}

class LayoutTest : public WindowTest {
protected:
    // Selects the first entry containing `fileName`, or entry 0 for an empty name.
    // setCurrentIndex() does not emit activated(), so the signal is sent by hand, as a user's pick
    // would. If nothing matches, the test is marked failed but goes on in the language it had.
    void pick(const QString& fileName)
    {
        for (int i = 0; i < form->langbox->count(); ++i) {
            if (fileName.isEmpty() ? i == 0 : form->langbox->itemText(i).contains(fileName)) {
                form->langbox->setCurrentIndex(i);
                emit form->langbox->activated(i);
                return;
            }
        }
        ADD_FAILURE() << "no language " << fileName.toStdString();
    }
};

} // namespace

TEST_F(LayoutTest, EveryWindowFitsItsTextsInEnglishAndGerman)
{
    ASSERT_TRUE(installGerman()) << "locale/de.lng is shipped with the program";
    start();
    for (const QString& language : {QString(), QStringLiteral("[de.lng]")}) {
        SCOPED_TRACE(language.isEmpty() ? "English" : "German");
        pick(language);
        // A long text of the status label: many archives and nearly three hours.
        form->queue->setText(qrvl::ui::T("Completed:") + QStringLiteral(" BSA 99 - 100") + qrvl::ui::T("% in ") +
                             QStringLiteral("9999") + qrvl::ui::T(" s"));
        // clippedTexts() skips pages that are not current, so each tab has to be selected before
        // its texts are checked.
        for (int tab = 0; tab < 3; ++tab) {
            form->pages->setCurrentIndex(tab);
            EXPECT_EQ(clippedTexts(form).join(QLatin1Char('\n')).toStdString(), "") << "tab " << tab;
        }
        // The dialogs build their texts when shown.
        for (QWidget* dialog : std::initializer_list<QWidget*>{Form2, Form3, Form4}) {
            dialog->show();
            EXPECT_EQ(clippedTexts(dialog).join(QLatin1Char('\n')).toStdString(), "");
            // Hidden again so that the next language's show() is a real one and builds the texts
            // anew.
            dialog->hide();
        }
        form->Problems1Click();
        EXPECT_EQ(clippedTexts(form->problemsWindow()).join(QLatin1Char('\n')).toStdString(), "");
        form->problemsWindow()->close();
        Form5->showWait(qrvl::ui::T("Removing hashes..."), qrvl::ui::T("Completed:") + QStringLiteral(" 100%"),
                        form);
        EXPECT_EQ(clippedTexts(Form5).join(QLatin1Char('\n')).toStdString(), "");
        Form5->hideWait();
    }
}
