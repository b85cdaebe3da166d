// Every window on a screen of 1280 x 800 (the offscreen platform's screen
// from data/screen-1280x800.json): its frame within the screen's available
// area, every button shown whole inside it, and the windows that hold
// charts and maps resizable down to a minimum that fits.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "gui_support.h"
#include "shell/AboutBox.h"
#include "shell/AnalysisWindow.h"
#include "shell/ClosureWindow.h"
#include "shell/FlowWindow.h"
#include "shell/FractureForm.h"
#include "shell/GuideWindow.h"
#include "shell/MainWindow.h"
#include "shell/ProgressForm.h"
#include "shell/ReliefWindow.h"
#include "shell/ShearWindow.h"
#include "shell/TransportWindow.h"
#include "shell/TaskWindow.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

QString Name(const QWidget* w) { return w->objectName().isEmpty() ? w->windowTitle() : w->objectName(); }

QRect GlobalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// Every button shown lies whole in the area and in its window, and nothing
// covers or clips it.
void ExpectButtonsWithin(const QWidget* window, const QRect& area) {
  for (const QPushButton* b : window->findChildren<QPushButton*>()) {
    if (!b->isVisible() || b->window() != window) continue;
    const QString what = Name(window) + ": " + b->text();
    EXPECT_TRUE(area.contains(GlobalRect(b))) << what.toStdString();
    EXPECT_TRUE(GlobalRect(window).contains(GlobalRect(b))) << what.toStdString();
    EXPECT_EQ(b->visibleRegion(), QRegion(b->rect())) << what.toStdString() << ": clipped";
  }
}

}  // namespace

TEST(WindowsFit, EveryWindowAndButtonOnASmallScreen) {
  // As the program draws them.
  QFont font("DejaVu Sans");
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  QApplication::setFont(font);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_EQ(screen->geometry().size(), QSize(1280, 800)) << "the screen of the test's JSON file";
  const QRect area = screen->availableGeometry();

  TMainWindow window;
  window.show();
  QSignalSpy done(window.Form(), &TFractureForm::GenerationDone);
  ASSERT_TRUE(window.Form()->StartGeneration());
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()) && done.takeFirst().at(0).toBool());
  for (const char* action : {"ActionFlow", "ActionStatistics", "ActionClosure", "ActionShear", "ActionTransport", "ActionRelief",
                             "ActionGuide"})
    window.Action(action)->trigger();
  window.Form()->AboutBox()->show();  // modal in the program; not to block here
  window.Form()->ProgressForm()->show();
  const std::vector<TaskWindow*> tasks = {window.FlowWindow(), window.AnalysisWindow(), window.ClosureWindow(),
                                          window.ShearWindow(), window.TransportWindow(), window.ReliefWindow()};
  ASSERT_TRUE(WaitFor([&] {
    return std::none_of(tasks.begin(), tasks.end(), [](TaskWindow* t) { return t->Busy(); });
  }, 60000));

  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    ++shown;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << Name(w).toStdString();
    EXPECT_TRUE(area.contains(w->frameGeometry())) << Name(w).toStdString();
    ExpectButtonsWithin(w, area);
  }
  EXPECT_EQ(shown, 10) << "the main window, six task windows, the guide, About and the progress window";

  // The windows of charts and maps: resizable, from a minimum that fits the
  // screen with its frame to the whole screen, their buttons in view at both.
  for (TaskWindow* t : tasks) {
    const std::string name = Name(t).toStdString();
    EXPECT_LT(t->minimumSize().width(), t->maximumSize().width()) << name;
    EXPECT_LT(t->minimumSize().height(), t->maximumSize().height()) << name;
    const QRect outer = t->frameGeometry(), inner = t->geometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    const QSize room = area.size().shrunkBy(frame);
    EXPECT_LE(t->minimumWidth(), room.width()) << name;
    EXPECT_LE(t->minimumHeight(), room.height()) << name;
    t->resize(t->minimumSize());
    QApplication::processEvents();
    ExpectButtonsWithin(t, area);
  }

  // Shown again after closing, a window that was moved off the screen comes back into it.
  TaskWindow* flow = window.FlowWindow();
  flow->close();
  flow->move(1200, 700);
  flow->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(flow));
  EXPECT_TRUE(area.contains(flow->frameGeometry()));
}
