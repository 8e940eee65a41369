/*
 * Switches the main window between English and German and checks its texts, the stored setting and
 * the space the texts need. windowTexts() takes a snapshot keyed by control and property; the
 * first test compares snapshots from before the switch, after it and after the way back. German
 * has to be installed before start(), and a switch is made by setting the box's index and then
 * emitting activated, as Qt does not send that signal for a change made in code.
 */
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <map>

namespace {

using Texts = std::map<std::string, QString>;

// Every text of the main window a language can change, by control and property. The
// boxes' own entries other than the archive-content box, the tab captions and the
// language names are never translated and are left out.
Texts windowTexts(TForm1* form)
{
    Texts texts;
    // Builds keys such as "Button4.text" or "Button4.hint", so one control can have several
    // entries. Adding the same key again replaces the earlier value.
    const auto add = [&](const QString& name, const char* property, const QString& value) {
        texts[name.toStdString() + "." + property] = value;
    };
    add(form->objectName(), "caption", form->windowTitle());
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        // Controls of the window itself (the folder dialog is a window of its own).
        if (widget->objectName().isEmpty() || widget->window() != form)
            continue;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            add(widget->objectName(), "text", button->text());
        if (auto* label = qobject_cast<QLabel*>(widget))
            add(widget->objectName(), "text", label->text());
        // Recorded even when empty; the comparing loop skips texts that are empty in English.
        add(widget->objectName(), "hint", widget->toolTip());
    }
    for (QMenu* menu : {form->logpopup, form->HTMLLogs1, form->Clearhashes1, form->folderpopup,
                        form->optionpopup}) {
        for (QAction* action : menu->actions())
            add(action->objectName(), "text", action->text());
    }
    // The column number becomes part of the key: column 0 of sg is stored as "sg0.header".
    for (QTableWidget* grid : {form->sg, form->sg2, form->sg3}) {
        for (int column = 0; column < grid->columnCount(); ++column)
            add(grid->objectName() + QString::number(column), "header",
                grid->horizontalHeaderItem(column)->text());
    }
    // The entries are joined into one value, so a change in any of them, or in their order or
    // number, changes the text.
    QStringList entries;
    for (int i = 0; i < form->bsaopt->count(); ++i)
        entries << form->bsaopt->itemText(i);
    add(form->bsaopt->objectName(), "entries", entries.join(QLatin1Char('|')));
    return texts;
}

// Finds the first entry ending in the given text, which lets callers pass the bracketed file name
// without knowing the language's display name. Gives -1 when there is none.
int entryOf(QComboBox* box, const QString& text)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i).endsWith(text))
            return i;
    return -1;
}

} // namespace

TEST_F(WindowTest, GermanChangesEveryTranslatableTextAndEnglishRestoresThem)
{
    ASSERT_TRUE(installGerman()) << "locale/de.lng is shipped with the program";
    start();
    // On this tab Button4 has its NIF caption. The switch must translate that one and not fall
    // back to the DDS caption, which is checked below.
    form->pages->setCurrentIndex(1);
    // Gives the status label a text, so that its being emptied by the switch can be seen.
    form->queue->setText(QStringLiteral("Completed: 50% in 3 s"));
    const Texts english = windowTexts(form);
    // Guards the comparison below, which would pass without checking anything if the snapshot were
    // empty.
    ASSERT_GT(english.size(), 40u);

    const int german = entryOf(form->langbox, QStringLiteral("[de.lng]"));
    // Index 0 is the built-in English and -1 means not found, so both are ruled out.
    ASSERT_GT(german, 0);
    form->langbox->setCurrentIndex(german);
    emit form->langbox->activated(german);

    EXPECT_EQ(storedSettings().at("Language"), "de.lng");
    EXPECT_TRUE(form->crashTextFile().endsWith(QStringLiteral("/locale/de.etf")));
    EXPECT_TRUE(form->queue->text().isEmpty());
    EXPECT_TRUE(form->Button4->text().startsWith(QStringLiteral("NIF ")));
    EXPECT_EQ(form->pages->tabText(0), QStringLiteral("DDS"));

    const Texts translated = windowTexts(form);
    // Each text that is not empty in English must differ in German. The status label passes
    // because it was cleared. at() throws if a control's entry has disappeared, which also fails
    // the test.
    for (const auto& [name, text] : english) {
        if (text.isEmpty())
            continue;
        SCOPED_TRACE(name);
        EXPECT_NE(translated.at(name).toStdString(), text.toStdString());
    }
    // Texts must be replaced in place: the switch may neither add entries or columns nor drop
    // them.
    EXPECT_EQ(form->bsaopt->count(), 3);
    EXPECT_EQ(form->sg->columnCount(), 3);

    form->langbox->setCurrentIndex(0);
    emit form->langbox->activated(0);
    EXPECT_EQ(storedSettings().at("Language"), "en");
    EXPECT_TRUE(form->crashTextFile().endsWith(QStringLiteral("/locale/en.etf")));
    Texts back = windowTexts(form);
    // The status text was cleared by the switch and does not come back, so it is taken out of both
    // sides.
    back.erase("queue.text");
    Texts expected = english;
    expected.erase("queue.text");
    EXPECT_EQ(back, expected);
}

TEST_F(WindowTest, StoredLanguageIsSelectedAtStartAndAGoneOneFallsBackToEnglish)
{
    ASSERT_TRUE(installGerman()) << "locale/de.lng is shipped with the program";
    // Written in capitals while the file is de.lng, so the stored name has to be matched without
    // regard to case.
    writeSettings("[Main]\nLanguage=DE.LNG\nBackupWarn=1\n");
    start();
    EXPECT_TRUE(form->langbox->currentText().endsWith(QStringLiteral("[de.lng]")));
    EXPECT_NE(form->Button2->text(), QStringLiteral("Optimize!"));
    stop();

    // Removed between two runs while the settings still name German, so the second start meets a
    // language that is no longer there.
    QFile::remove(m_program.path() + QStringLiteral("/locale/de.lng"));
    start();
    EXPECT_EQ(form->langbox->currentIndex(), 0);
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Optimize!"));
    // The fallback is also stored, replacing the name of the missing file.
    EXPECT_EQ(storedSettings().at("Language"), "en");
}

// Every text of the main window's labels and buttons fits its control in German, on
// every tab, measured with the control's own font; English gets its design back.
TEST_F(WindowTest, NoLabelOrButtonIsClippedInGerman)
{
    ASSERT_TRUE(installGerman()) << "locale/de.lng is shipped with the program";
    start();
    const int german = entryOf(form->langbox, QStringLiteral("[de.lng]"));
    ASSERT_GT(german, 0);
    // Kept to show at the end that English gets back exactly this place and size.
    const QRect englishLink = form->link->geometry();
    form->langbox->setCurrentIndex(german);
    emit form->langbox->activated(german);
    // The longest progress text a run shows: "Completed:", an archive count and the time.
    form->queue->setText(QStringLiteral("Fertig: BSA 123 - 100% in 12345 s"));

    for (int tab = 0; tab < 3; ++tab) {
        // Selecting the tab comes before measuring, because it can change captions, for example
        // Button4's.
        form->pages->setCurrentIndex(tab);
        for (QWidget* widget : form->findChildren<QWidget*>()) {
            if (widget->objectName().isEmpty() || widget->window() != form)
                continue;
            SCOPED_TRACE(widget->objectName().toStdString() + " on tab " + std::to_string(tab));
            const QFontMetrics metrics(widget->font());
            // Labels that wrap are left out, since their text may take several lines.
            // contentsRect() leaves out frame and margins, so the limit is the room the text
            // really has.
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap() && !label->text().isEmpty()) {
                EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width())
                    << label->text().toStdString();
            }
            if (auto* button = qobject_cast<QPushButton*>(widget); button && !button->text().isEmpty()) {
                // A doubled ampersand is drawn as one, so it is reduced before measuring. Eight
                // pixels are added for the space around the text: a caption 72 wide needs a button
                // of at least 80.
                QString shown = button->text();
                shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
                EXPECT_LE(metrics.horizontalAdvance(shown) + 8, button->width()) << shown.toStdString();
            }
        }
    }
    // Controls that grew never overlap their neighbours on the bottom row.
    EXPECT_LE(form->Label1->geometry().right(), form->nmthreads->geometry().left());
    EXPECT_LE(form->nmthreads->geometry().right(), form->queue->geometry().left());
    EXPECT_LE(form->link->geometry().right(), form->queue->geometry().left());

    // Qt's own buttons speak the language too.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Ja"));

    // Switches back to check that the grown controls shrink again and that Qt's own texts return
    // to English.
    form->langbox->setCurrentIndex(0);
    emit form->langbox->activated(0);
    EXPECT_EQ(form->link->geometry(), englishLink);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Yes"));
}
