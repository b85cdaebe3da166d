// Help -> User guide and Help -> About: the guide compiled into the program
// is docs/guide.md and covers every window the menus open; About gives the
// versions the libraries themselves state.
#include <gtest/gtest.h>

#include <HYPRE_config.h>
#include <fftw3.h>
#include <mpi.h>

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QCheckBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include "gui_support.h"
#include "shell/AboutBox.h"
#include "shell/FlowWindow.h"
#include "shell/GuideWindow.h"
#include "shell/MainWindow.h"
#include "shell/ShearWindow.h"
#include "shell/TransportWindow.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// Menu texts and headings compared without mnemonics and with "..." for "…".
QString Plain(QString text) { return text.remove('&').replace(QString::fromUtf8("…"), "..."); }

// Walks the text blocks in document order, so the first entry is the guide's title. A block counts
// as a heading when Markdown import gave it a level above 0. Each text passes through Plain so
// that it can be compared with menu texts.
QStringList Headings(const QTextDocument& document) {
  QStringList headings;
  for (QTextBlock b = document.begin(); b.isValid(); b = b.next())
    if (b.blockFormat().headingLevel() > 0) headings << Plain(b.text());
  return headings;
}

}  // namespace

TEST(UserGuide, OpensWithItsHeadingsForEveryWindow) {
  // QUARVEL_DOCS is a string literal joined to the file name at compile time, so the test reads
  // the guide from the docs folder whatever the working directory is.
  QFile source(QUARVEL_DOCS "/guide.md");
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QString markdown = GuideMarkdown();
  EXPECT_EQ(markdown, QString::fromUtf8(source.readAll())) << "the program holds docs/guide.md as it is";

  TMainWindow window;
  window.show();
  ASSERT_TRUE(Activate(&window));
  QAction* guide = window.Action("ActionGuide");
  ASSERT_NE(guide, nullptr);
  EXPECT_TRUE(window.HelpMenu()->actions().contains(guide));
  EXPECT_EQ(guide->shortcut(), QKeySequence(QKeySequence::HelpContents));
  // The key goes to the window, not to the action, so this also proves that the shortcut is live.
  // That needs the active window ensured above.
  QTest::keyClick(&window, Qt::Key_F1);
  TGuideWindow* shown = window.GuideWindow();
  ASSERT_TRUE(WaitFor([&] { return shown->isVisible(); }));
  const QTextDocument& document = *shown->Text()->document();
  EXPECT_GT(document.toPlainText().size(), 4000) << "the whole guide, not a line";
  EXPECT_FALSE(document.toPlainText().contains("##")) << "read as Markdown, not shown as text";

  const QStringList headings = Headings(document);
  ASSERT_FALSE(headings.isEmpty());
  EXPECT_EQ(headings.first(), "Quarvel user guide");
  for (const char* h : {"The main window", "Parameters", "The map", "File menu", "Save formats", "Help"})
    EXPECT_TRUE(headings.contains(h)) << h;
  // Every window the View and Analysis menus open has its section.
  for (QMenu* menu : {window.ViewMenu(), window.AnalysisMenu()})
    for (QAction* a : menu->actions()) {
      // A separator has no section of its own in the guide.
      if (a->isSeparator()) continue;
      // Builds the heading from the menu itself, so a new entry without a section fails here.
      // "A&nalysis" and "&Flow..." give "Analysis → Flow...".
      const QString heading = Plain(menu->title()) + QString::fromUtf8(" → ") + Plain(a->text());
      EXPECT_TRUE(headings.contains(Plain(heading))) << heading.toStdString();
    }
  // The units of the figures are there.
  for (const char* unit : {"mm³", "MPa", "GPa", "m²"}) EXPECT_TRUE(markdown.contains(QString::fromUtf8(unit))) << unit;
}

TEST(About, GivesTheVersionsTheLibrariesState) {
  char mpi[MPI_MAX_LIBRARY_VERSION_STRING] = {};
  int length = 0;
  ASSERT_EQ(MPI_Get_library_version(mpi, &length), MPI_SUCCESS);
  // Keeps what stands before the first comma and then only the first line: "Name x, package y"
  // becomes "Name x".
  const QString mpiName = QString::fromUtf8(mpi, length).section(',', 0, 0).section('\n', 0, 0).trimmed();
  ASSERT_FALSE(mpiName.isEmpty());
  const QString fftw = QString::fromUtf8(fftw_version);
  // The prefix is asserted because mid(5) below cuts off exactly the five characters of "fftw-" to
  // leave the bare version.
  ASSERT_TRUE(fftw.startsWith("fftw-3")) << fftw.toStdString();
  const QStringList expected = {QString("Qt ") + qVersion(), QString("hypre ") + HYPRE_RELEASE_VERSION,
                                "FFTW " + fftw.mid(5), mpiName};
  // Comparing whole lists fixes the order of the lines and rules out extra ones.
  EXPECT_EQ(LibraryVersions(), expected);

  TMainWindow window;
  window.show();
  QString text;
  // The handler has to be in place before the action is triggered: `seen` is checked right after
  // trigger() returns, with no further waiting.
  auto seen = AnswerNextModal([&](QWidget* modal) {
    auto* about = qobject_cast<TAboutBox*>(modal);
    ASSERT_NE(about, nullptr);
    QLabel* versions = about->findChild<QLabel*>("LibraryVersions");
    ASSERT_NE(versions, nullptr);
    text = versions->text();
    EXPECT_TRUE(versions->isVisible());
    // geometry() is relative to the label's parent, so the parent's position is added to compare
    // it with the box's own rectangle.
    EXPECT_TRUE(about->rect().contains(versions->geometry().translated(versions->parentWidget()->pos())));
    EXPECT_GE(versions->height(), versions->sizeHint().height()) << "every line shows";
    QTest::mouseClick(about->findChild<QPushButton*>("OKButton"), Qt::LeftButton);
  });
  window.Action("ActionAbout")->trigger();
  ASSERT_TRUE(*seen);
  for (const QString& line : expected) EXPECT_TRUE(text.contains(line)) << line.toStdString();
}

// The guide names the windows' controls as the windows label them.
TEST(UserGuide, NamesTheControlsAsTheWindowsLabelThem) {
  const QString markdown = GuideMarkdown();
  TFlowWindow flow;
  TTransportWindow transport;
  TShearWindow shear;
  // Finds the label tied to a field through its buddy. The fallback text makes a field without a
  // label fail the check below with a message that says so.
  auto labelOf = [](QWidget* window, QWidget* field) {
    for (QLabel* label : window->findChildren<QLabel*>())
      if (label->buddy() == field) return label->text();
    return QString("(no label)");
  };
  const QString named[] = {Plain(flow.TensorBox()->text()), Plain(flow.PeriodicBox()->text()),
                           Plain(labelOf(&transport, transport.PathsChoice())).remove(':'),
                           Plain(shear.CopyButton()->text()), Plain(shear.ComputeButton()->text())};
  // The asterisks are Markdown's bold marks, so the search runs over the source text and not over
  // the rendered guide.
  for (const QString& name : named)
    EXPECT_TRUE(markdown.contains("**" + name + "**")) << name.toStdString();
}
