// The main window, the progress window and the about box, driven like a user.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "shell/AboutBox.h"
#include "shell/FormChoices.h"
#include "shell/FractureForm.h"
#include "shell/ProgressForm.h"
#include "test_support.h"

using namespace quarvel;
using namespace quarvel::testing;
namespace fs = std::filesystem;

namespace {

// Owns a shown and active main window for one test. Activation matters because the keyboard
// shortcuts respond only in the active window.
struct Window {
  std::unique_ptr<TFractureForm> form{new TFractureForm};
  Window() {
    form->show();
    EXPECT_TRUE(Activate(form.get()));
  }
  // Clicks Proceed and waits for the run's end; returns whether it completed.
  bool Run() {
    // The spy is connected before the click so that no signal can slip past it. A false result
    // means either that the time ran out or that the run reported itself as not completed.
    QSignalSpy done(form.get(), &TFractureForm::GenerationDone);
    QTest::mouseClick(form->BtProceed(), Qt::LeftButton);
    if (!done.wait(quarvel::testing::TimeoutMs())) return false;
    return done.takeFirst().at(0).toBool();
  }
  // Goes through a real click rather than setChecked(), so the window reacts just as it does to a
  // user.
  void Choose(QButtonGroup* group, int item) { QTest::mouseClick(group->button(item), Qt::LeftButton); }
};

// Answers the save dialog as a user does: picks the entry, types the name, Save.
void AnswerSaveDialog(QWidget* modal, const QString& filter, const QString& name) {
  auto* dialog = qobject_cast<QFileDialog*>(modal);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->nameFilters().size(), 9);
  // Takes the complete entry, label and pattern together, exactly as the dialog lists it.
  dialog->selectNameFilter(filter);
  TypeNameAndSave(dialog, name);
}

}  // namespace

TEST(MainWindow, StartUpDefaults) {
  Window w;
  TFractureForm& f = *w.form;
  EXPECT_EQ(f.windowTitle(), "Quarvel v1.0  -  Generation of Synthetic Fracture Patterns");
  EXPECT_EQ(f.size(), QSize(773, 563));
  EXPECT_EQ(f.RadioMethod()->checkedId(), 0);
  EXPECT_EQ(f.RadioResolution()->checkedId(), 0);
  EXPECT_EQ(f.RadioRandomGenerator()->checkedId(), 0);
  EXPECT_EQ(f.RadioView()->checkedId(), 0);
  // Qt takes a single ampersand in a button text as a shortcut mark; the doubled one is displayed
  // as one.
  EXPECT_EQ(f.RadioRandomGenerator()->button(0)->text(), "Park && Miller");
  EXPECT_FALSE(f.ChkTouchPoint()->isChecked());
  EXPECT_EQ(f.Edit("EditSeed1")->text(), "79975397");
  EXPECT_EQ(f.Edit("EditSeed2")->text(), "737375979");
  EXPECT_EQ(f.Edit("EditSeed1")->maxLength(), 11);
  const std::pair<const char*, const char*> texts[] = {
      {"EditPhysicalSize", "100"}, {"EditMismatchLength", "15"},    {"EditTransitionLength", "10"},
      {"EditStandartDeviation", "1."}, {"EditAnisotropy", "1.0"},   {"EditFractalDimension", "2.1"},
      {"EditMaxMatchingFraction", "1."}, {"EditMinMatchingFraction", "0."}};
  for (auto [name, text] : texts) EXPECT_EQ(f.Edit(name)->text(), text) << name;
  EXPECT_TRUE(f.BtProceed()->isEnabled());
  EXPECT_FALSE(f.BtSave()->isEnabled());
  EXPECT_EQ(f.BtProceed()->text(), "&Proceed");
  EXPECT_EQ(f.BtSave()->text(), "&Save Result");
  EXPECT_EQ(f.BtHelp()->text(), "&About");
  EXPECT_EQ(f.BtProceed()->geometry(), QRect(8, 514, 71, 25));
  EXPECT_FALSE(f.HasResult());

  // The seed mask takes digits only.
  QLineEdit* seed = f.Edit("EditSeed1");
  seed->clear();
  // The letter and the minus sign are rejected while the digits around them are kept. Trimming
  // drops any blanks the mask leaves.
  QTest::keyClicks(seed, "12a-3");
  EXPECT_EQ(seed->text().trimmed(), "123");
}

TEST(MainWindow, MethodEnablesItsFields) {
  Window w;
  struct Row {
    int item;
    bool transition, maxFraction, minFraction;
  };
  // Starts with item 2 because 0 is already chosen at start-up. Coming back to 2 and 0 checks that
  // fields are switched on again after having been switched off, not just once.
  for (Row r : {Row{2, true, true, true}, Row{1, false, true, false}, Row{0, false, false, false},
                Row{2, true, true, true}, Row{0, false, false, false}}) {
    w.Choose(w.form->RadioMethod(), r.item);
    EXPECT_EQ(w.form->Edit("EditTransitionLength")->isEnabled(), r.transition) << r.item;
    EXPECT_EQ(w.form->Edit("EditMaxMatchingFraction")->isEnabled(), r.maxFraction) << r.item;
    EXPECT_EQ(w.form->Edit("EditMinMatchingFraction")->isEnabled(), r.minFraction) << r.item;
  }
}

TEST(MainWindow, ProceedWithDefaultsCompletesAndEnablesSave) {
  Window w;
  ASSERT_TRUE(w.Run());
  EXPECT_TRUE(w.form->HasResult());
  EXPECT_TRUE(w.form->BtSave()->isEnabled());
  EXPECT_TRUE(w.form->BtProceed()->isEnabled());
  EXPECT_TRUE(w.form->DisplayVisible());
  EXPECT_FALSE(w.form->ProgressForm()->isVisible());
  EXPECT_EQ(w.form->Result().aperture.Rows(), 64);
  EXPECT_TRUE(w.form->StatusPanel(1)->text().startsWith("Mean Aperture: "));
  // The same run as the engine's with the window's start values.
  Progress progress;
  // Ties the window's start values to the defaults of GenerationRequest; changing one side alone
  // makes this fail.
  const FractureResult expected = GenerateFracture(GenerationRequest{}, progress).fracture;
  // 4096 is 64 x 64, the aperture size at the default resolution. The comparison is bit for bit.
  EXPECT_EQ(std::memcmp(expected.aperture.Data(), w.form->Result().aperture.Data(), sizeof(double) * 4096), 0);
}

TEST(MainWindow, BadInputIsRefusedAndKeepsEarlierResults) {
  Window w;
  ASSERT_TRUE(w.Run());
  // Kept to show after each refusal that the stored result is still the one from this run.
  const double mean = w.form->Result().statistics.meanAperture;
  struct Case {
    const char* edit;
    const char* text;
    const char* mentions;
  };
  // Covers text that is no number, an empty field, a seed one above the largest accepted value
  // 2147483647, and a zero length.
  for (Case c : {Case{"EditPhysicalSize", "abc", "Physical size"}, Case{"EditFractalDimension", "", "Fractal"},
                 Case{"EditSeed1", "2147483648", "Seed 1"}, Case{"EditMismatchLength", "0", "Mismatch length"}}) {
    QLineEdit* edit = w.form->Edit(c.edit);
    const QString before = edit->text();
    edit->setText(c.text);
    QString message;
    // Set up before the click, because a modal box can run its own event loop inside the click,
    // where only the polling timer is able to answer it.
    auto seen = DismissNextMessage(&message);
    QTest::mouseClick(w.form->BtProceed(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return *seen; })) << c.edit;
    EXPECT_TRUE(message.contains(c.mentions)) << c.edit << ": " << message.toStdString();
    EXPECT_FALSE(w.form->Generating());
    EXPECT_TRUE(w.form->HasResult()) << "earlier results stay";
    EXPECT_TRUE(w.form->DisplayVisible()) << "the earlier map stays on show";
    EXPECT_EQ(w.form->Result().statistics.meanAperture, mean);
    // Restored so that the next case is refused for its own field and not for this one.
    edit->setText(before);
  }
  // What a user types: blanks, a trailing point, exponents, a decimal comma, the largest seed.
  w.form->Edit("EditStandartDeviation")->setText(" 1,5 ");
  w.form->Edit("EditAnisotropy")->setText("1e0");
  w.form->Edit("EditPhysicalSize")->setText("100.");
  w.form->Edit("EditSeed2")->setText("2147483647");
  ASSERT_TRUE(w.Run());
  // The text " 1,5 " must lose its blanks and have its comma read as a decimal point.
  EXPECT_EQ(w.form->Result().inputs.standardDeviation, 1.5);
  EXPECT_EQ(w.form->Result().generation->seed2, 2147483647);
}

TEST(MainWindow, UnusedFieldsDoNotBlockAndUnsoundRunsFailKeepingTheEarlierMap) {
  Window w;
  // Brown reads neither the transition length nor the matching fractions.
  w.form->Edit("EditTransitionLength")->setText("abc");
  w.form->Edit("EditMinMatchingFraction")->setText("");
  ASSERT_TRUE(w.Run());
  const double mean = w.form->Result().statistics.meanAperture;
  // 10 is the start value of the field, which now holds "abc".
  EXPECT_EQ(w.form->Result().inputs.transitionLength, 10) << "the record keeps the last readable value";

  // Walls that come out not finite: a failed run naming the parameter.
  w.form->Edit("EditFractalDimension")->setText("200");
  QString message;
  // The poll runs while Run() waits for the signal. The separate wait afterwards covers a message
  // that opens only once the signal has been sent.
  auto seen = DismissNextMessage(&message);
  EXPECT_FALSE(w.Run());
  ASSERT_TRUE(WaitFor([&] { return *seen; }));
  EXPECT_TRUE(message.contains("Fractal dimension")) << message.toStdString();
  EXPECT_TRUE(w.form->HasResult());
  EXPECT_TRUE(w.form->DisplayVisible());
  EXPECT_TRUE(w.form->BtSave()->isEnabled()) << "the earlier fracture can still be saved";
  EXPECT_EQ(w.form->Result().statistics.meanAperture, mean);
  // The status line must not take over the mean of the failed run either.
  EXPECT_FALSE(w.form->StatusPanel(1)->text().contains("nan"));
}

TEST(MainWindow, PKeyStartsAndStillTypesSKeySaves) {
  Window w;
  QLineEdit* edit = w.form->Edit("EditFractalDimension");
  edit->setFocus();
  // Puts the cursor at the end, so the typed letter is appended and the text becomes "2.1p".
  edit->setCursorPosition(edit->text().size());
  QSignalSpy done(w.form.get(), &TFractureForm::GenerationDone);
  QTest::keyClick(edit, Qt::Key_P);
  EXPECT_EQ(edit->text(), "2.1p") << "the key still reaches the field";
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()));
  // "2.1p" is no readable number, so a run that read the field after the key had landed could not
  // have got 2.1 from it.
  EXPECT_EQ(w.form->Result().inputs.fractalDimension, 2.1) << "read before the key landed";
  edit->setText("2.1");

  // S opens the save dialog; cancelling it writes nothing.
  auto seen = AnswerNextModal([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
  w.form->Edit("EditPhysicalSize")->setFocus();
  QTest::keyClick(w.form->Edit("EditPhysicalSize"), Qt::Key_S);
  EXPECT_TRUE(WaitFor([&] { return *seen; }));
}

TEST(MainWindow, SecondStartIsRefusedWhileRunning) {
  Window w;
  w.Choose(w.form->RadioMethod(), 2);
  // A heavier choice than the start-up one, so that the run is still going while the further
  // starts are tried.
  w.Choose(w.form->RadioResolution(), 3);
  QSignalSpy done(w.form.get(), &TFractureForm::GenerationDone);
  QTest::mouseClick(w.form->BtProceed(), Qt::LeftButton);
  EXPECT_FALSE(w.form->BtProceed()->isEnabled());
  // Calls the start directly, since the disabled button would swallow a click and prove nothing
  // about the function's own guard.
  EXPECT_FALSE(w.form->StartGeneration());
  QTest::keyClick(w.form->Edit("EditPhysicalSize"), Qt::Key_P);  // does nothing now
  QTest::mouseClick(w.form->ProgressForm()->CancelButton(), Qt::LeftButton);
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()));
  // Neither refused start may announce a run of its own.
  EXPECT_EQ(done.count(), 1);
}

TEST(ProgressWindow, CancelDuringVeskStopsTheRunAndCloseIsRefusedUntilThen) {
  Window w;
  w.Choose(w.form->RadioMethod(), 2);
  w.Choose(w.form->RadioResolution(), 3);
  QSignalSpy done(w.form.get(), &TFractureForm::GenerationDone);
  // Without the hold, a fast machine could finish before the close and cancel attempts below, and
  // they would test nothing.
  WorkPause pause(w.form->Generator(), 0.5);  // the run held part way
  QTest::mouseClick(w.form->BtProceed(), Qt::LeftButton);
  TProgressForm* progress = w.form->ProgressForm();
  ASSERT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->windowTitle(), "Generation in progress");
  EXPECT_EQ(progress->size(), QSize(442, 294));
  ASSERT_TRUE(pause.Reached());
  EXPECT_FALSE(progress->close()) << "an active, uncancelled run keeps its window";
  EXPECT_TRUE(progress->isVisible());
  // The cancel also ends the hold, since the paused job watches for it; no Release() is needed.
  QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
  QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);  // twice is once
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()));
  // A cancelled run still sends the signal, carrying false.
  EXPECT_FALSE(done.takeFirst().at(0).toBool());
  // No earlier run exists in this window, so a cancel leaves nothing to show or save. With an
  // earlier result, a failed run keeps it.
  EXPECT_FALSE(w.form->HasResult());
  EXPECT_FALSE(progress->isVisible());
  EXPECT_FALSE(w.form->BtSave()->isEnabled());
  EXPECT_FALSE(w.form->DisplayVisible());
  EXPECT_TRUE(w.form->BtProceed()->isEnabled());
}

TEST(ProgressWindow, ShowFractionRoundsAndCompletesThePreviousBar) {
  auto run = std::make_shared<Progress>();
  TProgressForm progress;
  progress.Observe(run);
  // With the timer stopped, the bars move only through the ShowFraction() calls below.
  progress.Timer().stop();
  progress.show();
  EXPECT_EQ(run->Stage(), -1);
  run->SetStage(0);
  // 12.6 percent shows as 13 and 12.4 as 12; cutting off the decimals would give 12 for both. The
  // second call also shows that a bar may go down again.
  progress.ShowFraction(0.126);
  EXPECT_EQ(progress.StageBar(0)->value(), 13);
  progress.ShowFraction(0.124);
  EXPECT_EQ(progress.StageBar(0)->value(), 12);
  // The jump from 0 to 2 fills bar 1, the one just before the current stage, and leaves bar 0 at
  // its last shown value of 12.
  run->SetStage(2);  // stage 1 skipped between two ticks
  progress.ShowFraction(0.5);
  EXPECT_EQ(progress.StageBar(1)->value(), 100);
  EXPECT_EQ(progress.StageBar(0)->value(), 12) << "only the stage just before is completed";
  EXPECT_EQ(progress.StageBar(2)->value(), 50);
  run->SetStage(-1);  // a tenth NextStage: the current bar stays
  progress.ShowFraction(0.75);
  EXPECT_EQ(progress.StageBar(2)->value(), 75);
  // The window refuses to close during an active run, so the run is declared over first.
  progress.SetRunActive(false);
  progress.close();
  progress.show();  // a new run starts with every bar at 0
  for (int i = 0; i < 9; ++i) EXPECT_EQ(progress.StageBar(i)->value(), 0);
}

TEST(MainWindow, ClosingDuringARunShutsDownCleanly) {
  // Held by pointer so that the test can destroy the window itself and still process events
  // afterwards.
  auto w = std::make_unique<Window>();
  w->Choose(w->form->RadioMethod(), 2);
  w->Choose(w->form->RadioResolution(), 4);
  // This object outlives the window here. It holds the task through a QPointer, so its destructor
  // does not touch one that is already gone.
  WorkPause pause(w->form->Generator(), 0.5);
  QTest::mouseClick(w->form->BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(pause.Reached()) << "closed in the middle of the run";
  // The worker is asleep inside the pause at this point, so closing can only join it by cancelling
  // first. The close must be accepted, unlike that of the progress window during a run.
  EXPECT_TRUE(w->form->close());
  EXPECT_FALSE(w->form->Generating()) << "the worker was cancelled and joined";
  w.reset();  // destroying the window afterwards releases everything (ASan checks)
  QApplication::processEvents();  // a queued hand-off to the gone window is dropped
}

TEST(MainWindow, SaveThroughTheDialogWritesWhatTheCommandLineWrites) {
  Window w;
  w.Choose(w.form->RadioMethod(), 1);
  w.Choose(w.form->RadioRandomGenerator(), 2);
  w.form->Edit("EditMaxMatchingFraction")->setText("0.7");
  w.form->Edit("EditSeed1")->setText("1");
  w.form->Edit("EditSeed2")->setText("2");
  ASSERT_TRUE(w.Run());
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("quarvel-gui-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The extension is deliberately a foreign one: the chosen filter decides, so the file must
  // appear as window.frc and not as window.xyz.
  const QString chosen = QString::fromStdString((dir / "window.xyz").string());
  // The constant lists labels and patterns in turn, so entry i is found at 2i and 2i+1. Indexes 8
  // and 9 further down are thus the fifth entry.
  const QStringList filters = QString(kSaveFilter).split('|');
  const QString frcFilter = filters[0] + " (" + filters[1] + ")";
  auto seen = AnswerNextModal([&](QWidget* modal) { AnswerSaveDialog(modal, frcFilter, chosen); });
  QTest::mouseClick(w.form->BtSave(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return *seen && fs::exists(dir / "window.frc"); }));
  EXPECT_EQ(w.form->lastSaveFilter, frcFilter) << "the dialog keeps its entry";

  // Must repeat the choices made in the window: method item 1 is kestle and generator item 2 is
  // lecuyer. Options not given rely on both programs having the same defaults.
  const std::string cli = std::string(QUARVEL_CLI) + " --quiet --method kestle --generator lecuyer --seed1 1 "
                          "--seed2 2 --max-matching 0.7 --output " + (dir / "cli").string() + " >/dev/null";
  ASSERT_EQ(std::system(cli.c_str()), 0);
  const auto window = ReadAll((dir / "window.frc").string());
  EXPECT_EQ(window.size(), 99364u);
  // Both files must agree byte for byte, so the two ways of saving cannot drift apart unnoticed.
  EXPECT_EQ(window, ReadAll((dir / "cli.frc").string()));
  EXPECT_FALSE(fs::exists(dir / "window.xyz"));

  // A failed save names the file and the reason, and replaces nothing.
  fs::create_directories(dir / "b.bottom.m2d");
  QString message;
  std::shared_ptr<bool> messageSeen;
  const QString m2dFilter = filters[8] + " (" + filters[9] + ")";
  auto dialogSeen = AnswerNextModal([&](QWidget* modal) {
    // Set up only when the save dialog has already been handed over. A second poll started earlier
    // could take that dialog for its own and close it, as it closes whatever modal window it
    // meets.
    messageSeen = DismissNextMessage(&message);
    AnswerSaveDialog(modal, m2dFilter, QString::fromStdString((dir / "b").string()));
  });
  w.form->Edit("EditPhysicalSize")->setFocus();
  QTest::keyClick(w.form->Edit("EditPhysicalSize"), Qt::Key_S);
  // messageSeen stays null until the dialog has been answered, so it is tested before being
  // dereferenced.
  ASSERT_TRUE(WaitFor([&] { return *dialogSeen && messageSeen && *messageSeen; }));
  EXPECT_TRUE(message.contains("b.bottom.m2d")) << message.toStdString();
  EXPECT_TRUE(message.contains("b.bottom.m2d: not a regular file")) << message.toStdString();
  // A directory occupies the name of one of the three output files. The other two must not appear
  // either: the save leaves all of them or none.
  EXPECT_FALSE(fs::exists(dir / "b.top.m2d"));
  EXPECT_FALSE(fs::exists(dir / "b.aperture.m2d"));
  fs::remove_all(dir);
}

TEST(AboutBox, ShowsNameVersionAndCloses) {
  Window w;
  auto seen = AnswerNextModal([](QWidget* modal) {
    // A failed assertion leaves just this lambda, not the test.
    auto* about = qobject_cast<TAboutBox*>(modal);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About");
    EXPECT_EQ(about->size(), QSize(322, 286));
    EXPECT_EQ(about->findChild<QLabel*>("ProductName")->text(), "Quarvel (version 1.0)");
    EXPECT_FALSE(about->findChild<QLabel*>("ProgramIcon")->pixmap().isNull()) << "the logo loads";
    QTest::mouseClick(about->findChild<QPushButton*>("OKButton"), Qt::LeftButton);
  });
  QTest::mouseClick(w.form->BtHelp(), Qt::LeftButton);
  // Checked without waiting, so the click on the button must return only after the box has been
  // opened and answered.
  EXPECT_TRUE(*seen);
}
