// The program's window: its menu bar, and fractures and maps opened from files.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <unistd.h>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "gui_support.h"
#include "shell/FlowWindow.h"
#include "shell/FormChoices.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"
#include "shell/ProgressForm.h"
#include "test_support.h"
#include "view/MapView.h"
#include "view/Scale.h"

using namespace quarvel;
using namespace quarvel::testing;
namespace fs = std::filesystem;

namespace {

// A folder of its own per test, removed afterwards.
struct TempDir {
  fs::path path;
  // Process id and test name together keep tests that run at the same time out of each other's
  // folders. Whatever an earlier process with the same id left behind is cleared first.
  TempDir() {
    path = fs::temp_directory_path() /
           ("quarvel-menu-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Returns a std::string because the writers and Program::Open take their paths as strings.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Calls `value` with the row first and the column second, once per cell.
Matrix<double> MakeMap(int rows, int cols, const std::function<double(int, int)>& value) {
  Matrix<double> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = value(r, c);
  return m;
}

// One matrix block: int32 rows, columns, count, then float64 values row by row.
void WriteM2d(const std::string& path, const Matrix<double>& m) {
  std::ofstream out(path, std::ios::binary);
  // The numbers go out in the machine's own byte order. An 8 x 8 map gives 12 bytes of header and
  // 512 of values.
  const std::int32_t header[3] = {m.Rows(), m.Columns(), m.Count()};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(m.Data()), sizeof(double) * m.Count());
}

// A version 1.0 .npy of little-endian float64 in C order.
void WriteNpy(const std::string& path, const Matrix<double>& m) {
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(m.Rows()) + ", " +
                       std::to_string(m.Columns()) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  // The spaces above make preamble, header and this newline a multiple of 64 bytes. The text for
  // shape (8, 8) has 59 characters, and 10 + 59 + 1 = 70, so 58 spaces bring the total to 128.
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  // Written with an explicit length because the last of the eight bytes, the minor version, is
  // zero and would end a C string.
  out.write("\x93NUMPY\x01\x00", 8);
  // The stored length counts the padding and the newline but not the 10 bytes before the header:
  // 118 for an 8 x 8 map.
  const std::uint16_t length = static_cast<std::uint16_t>(header.size());
  out.write(reinterpret_cast<const char*>(&length), 2);
  out << header;
  out.write(reinterpret_cast<const char*>(m.Data()), sizeof(double) * m.Count());
}

// Drops the alpha byte, so that colours from different sources compare by red, green and blue
// alone.
std::uint32_t Rgb(std::uint32_t pixel) { return pixel & 0xFFFFFF; }

// The main window on show and active, with shorthands for what the tests do to it. `form` refers
// into `window`, so it must stay declared after it: members are initialised in that order.
struct Program {
  std::unique_ptr<TMainWindow> window{new TMainWindow};
  TFractureForm& form = *window->Form();
  Program() {
    window->show();
    EXPECT_TRUE(quarvel::testing::Activate(window.get()));
  }
  // Presses the proceed button and waits for the end of the run. The result is false when the run
  // times out or reports that it did not complete. The spy is connected before the click so that
  // the signal cannot be missed.
  bool Run() {
    QSignalSpy done(&form, &TFractureForm::GenerationDone);
    QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
    // takeFirst() is reached only when wait() saw a signal, since it would fail on an empty list.
    // The signal's first argument tells whether the run completed.
    const bool completed = done.wait(quarvel::testing::TimeoutMs()) && done.takeFirst().at(0).toBool();
    Activate();
    return completed;
  }
  // Without a window manager nothing gives the activation back when the
  // progress window closes; window shortcuts need it.
  void Activate() { EXPECT_TRUE(quarvel::testing::Activate(window.get())); }
  // Opens without the dialog; true when the file was read and is on show.
  bool Open(const std::string& path) {
    QSignalSpy done(&form, &TFractureForm::OpenDone);
    // A refusal on the spot returns here, without waiting for an OpenDone signal until the
    // timeout.
    if (!form.OpenFile(QString::fromStdString(path))) return false;
    return done.wait(quarvel::testing::TimeoutMs()) && done.takeFirst().at(0).toBool();
  }
  QAction* Action(const char* name) const { return window->Action(name); }
  QImage Map() const { return form.View()->image->Canvas(); }
};

}  // namespace

TEST(MenuBar, SitsAboveTheUnchangedFormWithItsEntries) {
  Program p;
  QMenuBar* bar = p.window->menuBar();
  // The bar's height depends on font and style, so it is measured and the expected positions below
  // are built on it.
  const int barHeight = bar->height();
  EXPECT_GT(barHeight, 10);
  EXPECT_EQ(p.form.size(), QSize(773, 563)) << "the client area keeps its size";
  EXPECT_EQ(p.form.geometry().topLeft(), QPoint(0, barHeight));
  EXPECT_EQ(p.window->size(), QSize(773, 563 + barHeight));
  EXPECT_EQ(p.window->minimumSize(), p.window->maximumSize()) << "fixed size";
  EXPECT_EQ(p.form.BtProceed()->geometry(), QRect(8, 514, 71, 25));
  EXPECT_EQ(p.form.View()->image->geometry(), QRect(240, 16, 433, 433));
  EXPECT_EQ(p.window->windowTitle(), "Quarvel v1.0  -  Generation of Synthetic Fracture Patterns");

  QStringList titles;
  for (QAction* a : bar->actions()) titles << a->text();
  // Compares the whole list, so the order of the menus and their mnemonics are fixed too.
  EXPECT_EQ(titles, (QStringList{"&File", "&View", "A&nalysis", "&Help"}));
  struct Entry {
    QMenu* menu;
    const char* name;
    const char* text;
    QKeySequence shortcut;
  };
  const Entry entries[] = {
      {p.window->FileMenu(), "ActionOpen", "&Open...", QKeySequence("Ctrl+O")},
      {p.window->FileMenu(), "ActionSave", "&Save Result...", QKeySequence("Ctrl+S")},
      {p.window->FileMenu(), "ActionQuit", "&Quit", QKeySequence("Ctrl+Q")},
      {p.window->AnalysisMenu(), "ActionFlow", "&Flow...", QKeySequence()},
      {p.window->HelpMenu(), "ActionAbout", "&About", QKeySequence()},
  };
  // An empty key sequence in the table is a check as well: that entry must have no shortcut.
  for (const Entry& e : entries) {
    QAction* action = p.Action(e.name);
    ASSERT_NE(action, nullptr) << e.name;
    EXPECT_TRUE(e.menu->actions().contains(action)) << e.name;
    EXPECT_EQ(action->text(), e.text);
    EXPECT_EQ(action->shortcut(), e.shortcut) << e.name;
  }
  // A later analysis is one call; it follows the same enabling.
  int opened = 0;
  // The callback ignores its argument and only counts, so that the test can tell that one trigger
  // means one call.
  QAction* more = p.window->AddAnalysis("&Statistics...", "ActionTest", [&](quint64) { ++opened; });
  EXPECT_EQ(p.window->AnalysisMenu()->actions().last(), more);
  EXPECT_FALSE(more->isEnabled());
  ASSERT_TRUE(p.Run());
  EXPECT_TRUE(more->isEnabled());
  more->trigger();
  EXPECT_EQ(opened, 1);
}

TEST(MenuBar, EntriesFollowTheFractureAndTheRun) {
  Program p;
  struct State {
    const char* when;
    bool open, save, flow;
  };
  // The Save button on the form is held to the same state as the menu entry, so the two cannot
  // drift apart.
  auto expect = [&](State s) {
    EXPECT_EQ(p.Action("ActionOpen")->isEnabled(), s.open) << s.when;
    EXPECT_EQ(p.Action("ActionSave")->isEnabled(), s.save) << s.when;
    EXPECT_EQ(p.Action("ActionFlow")->isEnabled(), s.flow) << s.when;
    EXPECT_EQ(p.form.BtSave()->isEnabled(), s.save) << s.when;
  };
  expect({"at start", true, false, false});
  ASSERT_TRUE(p.Run());
  expect({"after a run", true, true, true});

  // During a long run nothing may touch the fracture; a cancelled run restores.
  QTest::mouseClick(p.form.RadioMethod()->button(2), Qt::LeftButton);
  QTest::mouseClick(p.form.RadioResolution()->button(3), Qt::LeftButton);
  // A new spy with the click made by hand: Program::Run would wait for the end, and the test has
  // to look at the entries while the run is still going.
  QSignalSpy done(&p.form, &TFractureForm::GenerationDone);
  QTest::mouseClick(p.form.BtProceed(), Qt::LeftButton);
  expect({"during a run", false, false, false});
  p.Action("ActionSave")->trigger();  // disabled: nothing opens
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QTest::mouseClick(p.form.ProgressForm()->CancelButton(), Qt::LeftButton);
  // Only the arrival of the signal matters here, not its argument. The fracture of the first run
  // is still there, which is why saving and flow are expected to be enabled again.
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()));
  expect({"after the cancel", true, true, true});
}

TEST(MenuBar, ShortcutsAndKeysReachTheirActions) {
  Program p;
  // Ctrl+O: the open dialog with the readable kinds.
  QStringList filters;
  // Set up before the key press, because the dialog is modal and has to be answered while it is
  // open. It is rejected, so no file is read.
  auto seen = AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), "OpenFractureDialog");
    filters = dialog->nameFilters();
    dialog->reject();
  });
  QTest::keyClick(p.window.get(), Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return *seen; }));
  ASSERT_FALSE(filters.isEmpty());
  // All the kinds must be in the first filter, the one a user meets without choosing.
  for (const char* pattern : {"*.frc", "*.m2d", "*.npy", "*.gsf"}) EXPECT_TRUE(filters.first().contains(pattern));

  // Ctrl+S does nothing without a fracture; P still starts a run inside the
  // menu window, and then Ctrl+S and S both bring the save dialog.
  QTest::keyClick(p.window.get(), Qt::Key_S, Qt::ControlModifier);
  // Gives a wrongly opened dialog the chance to appear before the test states that there is none.
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QSignalSpy done(&p.form, &TFractureForm::GenerationDone);
  QLineEdit* edit = p.form.Edit("EditPhysicalSize");
  edit->setFocus();
  // The key goes to a line edit that has the focus: it has to start the run from there and not
  // merely count as typing.
  QTest::keyClick(edit, Qt::Key_P);
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()));
  p.Activate();
  edit->setText("100");
  // Ctrl+S is sent to the window and the plain S to the edit field, so both routes to the same
  // dialog are covered.
  for (auto modifier : {Qt::ControlModifier, Qt::NoModifier}) {
    QString title;
    auto saveSeen = AnswerNextModal([&](QWidget* dialog) {
      title = dialog->windowTitle();
      static_cast<QDialog*>(dialog)->reject();
    });
    QTest::keyClick(modifier == Qt::NoModifier ? static_cast<QWidget*>(edit) : p.window.get(), Qt::Key_S, modifier);
    ASSERT_TRUE(WaitFor([&] { return *saveSeen; })) << modifier;
    EXPECT_EQ(title, "Save Result");
    // The closed dialog took the activation with it, and the next shortcut needs it back.
    p.Activate();
  }
  // S twice in the same field: two saves asked for.
  for (int i = 0; i < 2; ++i) {
    auto again = AnswerNextModal([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
    QTest::keyClick(edit, Qt::Key_S);
    ASSERT_TRUE(WaitFor([&] { return *again; })) << i;
  }
  p.Activate();
  // Alt+F opens the File menu (its mnemonic); Escape closes it.
  QTest::keyClick(p.window.get(), Qt::Key_F, Qt::AltModifier);
  EXPECT_TRUE(WaitFor([&] { return p.window->FileMenu()->isVisible(); }));
  // Sent to the open menu and not to the window, since the menu is the one that has to close.
  QTest::keyClick(p.window->FileMenu(), Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([&] { return !p.window->FileMenu()->isVisible(); }));

  // Ctrl+Q closes the window.
  QTest::keyClick(p.window.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(WaitFor([&] { return !p.window->isVisible(); }));
}

TEST(OpenFile, ApertureMapShowsLikeARunWithoutWalls) {
  Program p;
  TempDir dir;
  // Left half 1 mm, right half 3 mm: pictures span 0 .. 3 (level 85 and 255).
  const Matrix<double> map = MakeMap(8, 8, [](int, int c) { return c < 4 ? 1.0 : 3.0; });
  // A run comes first so that there are walls and the view can be set to one of them. Opening a
  // map without walls then has something to switch away from.
  ASSERT_TRUE(p.Run());
  QTest::mouseClick(p.form.RadioView()->button(0), Qt::LeftButton);
  for (const char* name : {"a.m2d", "a.npy"}) {
    // Both formats carry the same values and go through the same checks, so a difference between
    // the two readers shows up here.
    std::string path = dir / name;
    (std::string(name).ends_with(".m2d") ? WriteM2d : WriteNpy)(path, map);
    // The size of a plain map is taken from this field. 40 is set afresh for each file and looked
    // for in the result below.
    p.form.Edit("EditPhysicalSize")->setText("40");
    ASSERT_TRUE(p.Open(path)) << name;
    const FractureResult& r = p.form.Result();
    EXPECT_FALSE(r.HasWalls());
    EXPECT_EQ(r.physicalSize, 40) << "from the field";
    ASSERT_EQ(r.aperture.Rows(), 8);
    // A comparison of bytes, without tolerance: the 64 values must come through reading unchanged.
    EXPECT_EQ(std::memcmp(r.aperture.Data(), map.Data(), sizeof(double) * 64), 0);
    EXPECT_FALSE(p.form.RadioView()->button(0)->isEnabled()) << name;
    EXPECT_FALSE(p.form.RadioView()->button(1)->isEnabled());
    EXPECT_EQ(p.form.RadioView()->checkedId(), 2) << "switched to the aperture";
    EXPECT_TRUE(p.form.DisplayVisible());
    // The map image is 433 pixels wide for 8 columns. Pixel 100 lies in column 1, in the 1 mm
    // half, and pixel 300 in column 5, in the 3 mm half.
    EXPECT_EQ(Rgb(p.Map().pixel(100, 200)), Rgb(ToPixel(ColourTableEntry(85)))) << name;
    EXPECT_EQ(Rgb(p.Map().pixel(300, 200)), Rgb(ToPixel(ColourTableEntry(255))));
    // Half the cells at 1 mm and half at 3 mm give a mean of 2 mm.
    EXPECT_EQ(p.form.StatusPanel(1)->text(), "Mean Aperture:   2.00 mm");
    EXPECT_EQ(p.form.StatusPanel(0)->text(), QString(name) + ": 8 x 8");
    EXPECT_TRUE(p.Action("ActionSave")->isEnabled());
    EXPECT_TRUE(p.Action("ActionFlow")->isEnabled());
  }
  // Touch points of a map read from a file: the cell of aperture 0 is framed.
  Matrix<double> closed = map;
  // A single closed cell, off the diagonal, so that swapped rows and columns would put the frame
  // in the wrong place.
  closed(2, 5) = 0;
  WriteNpy(dir / "closed.npy", closed);
  ASSERT_TRUE(p.Open(dir / "closed.npy"));
  QTest::mouseClick(p.form.ChkTouchPoint(), Qt::LeftButton);
  // The cell's top left corner in the image: 5 / 8 * 433 + 0.5 = 271.1 gives x = 271, and 2 / 8 *
  // 433 + 0.5 = 108.75 gives y = 108. The pixel tested, (270, 118), is on the left edge, well
  // below the corner.
  const int x = static_cast<int>(5.0 / 8 * 433 + 0.5), y = static_cast<int>(2.0 / 8 * 433 + 0.5);
  EXPECT_EQ(Rgb(p.Map().pixel(x - 1, y + 10)), 0xFF0000u) << "left edge of the frame";

  // A generated fracture brings the wall views back.
  ASSERT_TRUE(p.Run());
  EXPECT_TRUE(p.form.RadioView()->button(0)->isEnabled());
  EXPECT_TRUE(p.form.RadioView()->button(1)->isEnabled());
}

TEST(OpenFile, RectangularMapsKeepTheirShapeAndClicksFindTheirCell) {
  Program p;
  TempDir dir;
  // The longer side fills the 433 pixels and the other follows in proportion: 16 x 32 gives 433 *
  // 16 / 32 = 216.5, drawn as 217 high, and 30 x 10 gives 433 / 3 = 144.3, drawn as 144 wide.
  struct Case {
    int rows, cols;
    QRect drawn;  // in the 433 x 433 map image
  };
  for (Case c : {Case{16, 32, QRect(0, 0, 433, 217)}, Case{30, 10, QRect(0, 0, 144, 433)}}) {
    // Row r, column k: 1 + r / 100 + k / 10, so that section means name their row and column.
    const Matrix<double> map = MakeMap(c.rows, c.cols, [](int r, int k) { return 1 + r / 100.0 + k / 10.0; });
    WriteNpy(dir / "rect.npy", map);
    p.form.Edit("EditPhysicalSize")->setText("100");
    ASSERT_TRUE(p.Open(dir / "rect.npy"));
    // The picture before any click, kept for the comparison at the end of the loop.
    const QImage drawn = p.Map();
    MapView& view = *p.form.View();
    EXPECT_EQ(view.MapRect(), c.drawn) << c.rows << "x" << c.cols;
    const QImage image = p.Map();
    const std::uint32_t window = Rgb(p.form.palette().color(QPalette::Window).rgb());
    EXPECT_EQ(Rgb(image.pixel(432, 432)), window) << "beside the grid: background";
    EXPECT_NE(Rgb(image.pixel(c.drawn.width() - 1, c.drawn.height() - 1)), window) << "the grid's last cell";

    // The horizontal scale spans the drawn width: 100 mm; the vertical as many mm per pixel.
    const QImage& h = view.hScaleImage->Canvas();
    // Collects the columns of the scale's top pixel row that have the tick colour. The set is
    // ordered, so its ends are the first and the last tick.
    std::set<int> ticks;
    for (int x = 0; x < h.width(); ++x)
      if (Rgb(h.pixel(x, 0)) == Rgb(ToPixel(kGrayText))) ticks.insert(x);
    ASSERT_FALSE(ticks.empty());
    // The scale begins 4 pixels inside its image, so the last tick stands at 4 + 433 - 1 = 436 for
    // the wide map and at 147 for the tall one.
    EXPECT_EQ(*ticks.begin(), 4);
    EXPECT_EQ(*ticks.rbegin(), 4 + c.drawn.width() - 1) << c.rows;
    // The size given is the width, so the height follows from the shape: 100 * 16 / 32 = 50 mm for
    // the wide map and 100 * 30 / 10 = 300 mm for the tall one.
    EXPECT_DOUBLE_EQ(view.mapScaleV->to, 100.0 * c.rows / c.cols);
    EXPECT_EQ(view.mapScaleV->areaBottom - view.mapScaleV->areaTop, c.drawn.height());

    // A click in the middle of cell (row, column) names that row's and column's means.
    const int row = c.rows / 3, col = c.cols - 2;
    // The half aims at the middle of the cell, away from rounding at its edges. In the 16 x 32
    // map, cell (5, 30) gives x = 30.5 * 433 / 32 = 412 and y = 5.5 * 217 / 16 = 74.
    const int x = static_cast<int>((col + 0.5) * c.drawn.width() / c.cols);
    const int y = static_cast<int>((row + 0.5) * c.drawn.height() / c.rows);
    view.ImageMouseDown(x, y);
    // H is the mean along the clicked row and V the mean down the clicked column. Swapped indices
    // would give other numbers, since the values grow at different rates in the two directions.
    const double meanH = map.Row(row).Mean(), meanV = map.Column(col).Mean();
    EXPECT_EQ(p.form.StatusPanel(2)->text(),
              QString::asprintf("The Sections Mean Apertures: H = %6.2f mm, V = %6.2f mm", meanH, meanV));
    // Two pixels below the top and far above the clicked row, so only the upright line of the
    // cross can have made this pixel white.
    EXPECT_EQ(Rgb(p.Map().pixel(x, 2)), 0xFFFFFFu) << "the cross";
    // A click beside the grid changes nothing.
    const QString before = p.form.StatusPanel(2)->text();
    // This corner is outside both grids: the wide map ends at a height of 217 and the tall one at
    // a width of 144.
    view.ImageMouseDown(432, 432);
    EXPECT_EQ(p.form.StatusPanel(2)->text(), before);
    // The panel keeps its text, but the picture must equal the one taken before the first click,
    // so the cross is gone.
    EXPECT_EQ(p.Map(), drawn) << "the map without a cross";
  }
}

// A fracture generated on a rectangle, walls and all, opens to scale.
TEST(OpenFile, RectangularNonPeriodicFractureOpensToScale) {
  Program p;
  TempDir dir;
  // The fracture is made by calling the engine directly, so the shape and the lack of periodicity
  // do not depend on what the form offers.
  GenerationRequest request;
  request.inputs.rows = 64;
  request.inputs.columns = 128;
  request.inputs.physicalSize = 80;
  request.inputs.periodic = false;
  Progress progress;
  const GenerationOutcome outcome = GenerateFracture(request, progress);
  ASSERT_TRUE(outcome.Completed());
  // The name has no extension: SaveResults is told the format and the file is then found under
  // ".frc".
  const std::string name = dir / "cut";
  // An empty return value means that saving succeeded.
  ASSERT_TRUE(SaveResults(name, SaveFormat::Frc, outcome.fracture, {}).empty());
  ASSERT_TRUE(p.Open(name + ".frc"));
  const FractureResult& shown = p.form.Result();
  ASSERT_TRUE(shown.HasWalls());
  EXPECT_EQ(shown.topSurface.Rows(), 64);
  EXPECT_EQ(shown.topSurface.Columns(), 128);
  // No size was typed into the form here, so the 80 has to come out of the file.
  EXPECT_EQ(shown.physicalSize, 80);
  MapView& view = *p.form.View();
  EXPECT_EQ(view.MapRect(), QRect(0, 0, 433, 217));
  // 80 mm across 128 columns leaves 80 * 64 / 128 = 40 mm for the 64 rows.
  EXPECT_DOUBLE_EQ(view.mapScaleV->to, 40.0);
}

TEST(OpenFile, FailuresNameTheFileAndKeepTheFractureOnShow) {
  Program p;
  TempDir dir;
  const Matrix<double> map = MakeMap(6, 6, [](int r, int c) { return 0.5 + r + c; });
  WriteM2d(dir / "good.m2d", map);
  // This map is the one that has to survive every failure below.
  ASSERT_TRUE(p.Open(dir / "good.m2d"));
  // The stream is a temporary, so the file is closed at the end of the statement and complete
  // before it is opened.
  std::ofstream(dir / "bad.npy") << "not a NumPy file at all";
  // Row 2 holds no number in any column, and the message is expected to name that row.
  WriteM2d(dir / "nan.m2d", MakeMap(4, 4, [](int r, int) { return r == 2 ? NAN : 1.0; }));
  std::ofstream(dir / "unknown.txt") << "1 2 3";
  // A well-formed header that announces 0 rows, with no values after it.
  WriteNpy(dir / "empty.npy", Matrix<double>(0, 5));
  struct Case {
    std::string file;
    const char* field;
    const char* mentions;  // besides the file's name
  };
  // Five cases have a valid size and an unusable file. The last two turn this round: the file is
  // the good one and the size field is not a positive number.
  for (const Case& c : {Case{"bad.npy", "100", "bad.npy"}, Case{"nan.m2d", "100", "row 2"},
                        Case{"unknown.txt", "100", ".txt"}, Case{"missing.npy", "100", "missing.npy"},
                        Case{"empty.npy", "100", "empty.npy"},
                        Case{"good.m2d", "abc", "Physical size"}, Case{"good.m2d", "-3", "Physical size"}}) {
    p.form.Edit("EditPhysicalSize")->setText(c.field);
    QString message;
    // Prepared before the file is opened, so that the message box is dismissed whenever it
    // appears.
    auto seen = DismissNextMessage(&message);
    EXPECT_FALSE(p.Open(dir / c.file)) << c.file;
    ASSERT_TRUE(WaitFor([&] { return *seen; })) << c.file;
    // With a bad size the complaint is about the field, so the file's name is asked for only when
    // the file is at fault.
    if (std::string(c.field) == "100") {
      EXPECT_TRUE(message.contains(QString::fromStdString(c.file))) << message.toStdString();
    }
    EXPECT_TRUE(message.contains(c.mentions)) << c.file << ": " << message.toStdString();
    EXPECT_TRUE(p.form.HasResult());
    // All 36 values of the 6 x 6 map must still be those of the good file, not merely some result.
    EXPECT_EQ(std::memcmp(p.form.Result().aperture.Data(), map.Data(), sizeof(double) * 36), 0) << c.file;
    EXPECT_TRUE(p.form.DisplayVisible());
    EXPECT_TRUE(p.Action("ActionSave")->isEnabled()) << c.file;
    EXPECT_TRUE(p.form.BtProceed()->isEnabled());
  }
}

TEST(OpenFile, ThroughTheMenuAndDialogThenSavedAndReopened) {
  Program p;
  TempDir dir;
  const Matrix<double> map = MakeMap(5, 7, [](int r, int c) { return 0.25 * (r + 1) + 0.01 * c; });
  WriteNpy(dir / "menu.npy", map);
  QSignalSpy opened(&p.form, &TFractureForm::OpenDone);
  auto seen = AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    // "fileNameEdit" is the object name of the line edit inside Qt's own file dialog. A native
    // dialog of the platform would not have it.
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(dir / "menu.npy"));
    // Queued so that this handler returns before the dialog closes.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  p.Action("ActionOpen")->trigger();
  // The dialog being answered is not enough: reading goes on after it, and its end is reported by
  // OpenDone.
  ASSERT_TRUE(WaitFor([&] { return *seen && opened.count() == 1; }));
  ASSERT_TRUE(opened.first().at(0).toBool());
  EXPECT_EQ(p.form.lastOpenDirectory, QString::fromStdString(dir.path.string()));
  ASSERT_EQ(p.form.Result().aperture.Columns(), 7);

  // Save Result as .m2d writes the aperture read; reopening it gives the same map.
  const QStringList filterList = QString(kSaveFilter).split('|');
  // The filter string alternates descriptions and patterns, so entries 8 and 9 are the fifth pair,
  // put together here in the form the dialog lists.
  const QString m2d = filterList[8] + " (" + filterList[9] + ")";
  auto saveSeen = AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->selectNameFilter(m2d);
    // The name is given without an extension, and the file is expected as "saved.aperture.m2d".
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(dir / "saved"));
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  p.Action("ActionSave")->trigger();
  ASSERT_TRUE(WaitFor([&] { return *saveSeen && fs::exists(dir / "saved.aperture.m2d"); }));
  const Matrix<double> saved = ReadMatrixBlock(ReadAll(dir / "saved.aperture.m2d"));
  ASSERT_EQ(saved.Rows(), 5);
  ASSERT_EQ(saved.Columns(), 7);
  EXPECT_EQ(std::memcmp(saved.Data(), map.Data(), sizeof(double) * 35), 0);

  // A generated fracture saved as .frc opens with its walls, whatever the size field says.
  ASSERT_TRUE(p.Run());
  // A copy, because opening the file replaces the form's result and the two are compared
  // afterwards.
  const FractureResult generated = p.form.Result();
  ASSERT_TRUE(quarvel::SaveResults(dir / "gen", SaveFormat::Frc, generated).empty());
  // The same text makes a plain map fail to open. The .frc must open all the same, since it brings
  // its own size.
  p.form.Edit("EditPhysicalSize")->setText("abc");
  ASSERT_TRUE(p.Open(dir / "gen.frc"));
  EXPECT_TRUE(p.form.Result().HasWalls());
  EXPECT_EQ(p.form.Result().physicalSize, generated.physicalSize);
  EXPECT_EQ(std::memcmp(p.form.Result().topSurface.Data(), generated.topSurface.Data(), sizeof(double) * 4096), 0);
  EXPECT_TRUE(p.form.RadioView()->button(0)->isEnabled());
}

TEST(OpenFile, ClosingWhileReadingIsClean) {
  TempDir dir;
  // About a million values, 8 MiB, so that reading takes long enough to be interrupted. The values
  // run from 1 to 8.
  WriteNpy(dir / "big.npy", MakeMap(1024, 1024, [](int r, int c) { return 1.0 + ((r ^ c) & 7); }));
  // Held by pointer so that the whole program can be destroyed in the middle of the test, while
  // the folder with the file still exists.
  auto p = std::make_unique<Program>();
  p->form.Edit("EditPhysicalSize")->setText("100");
  // OpenFile is called directly because Program::Open would wait until the file has been read.
  ASSERT_TRUE(p->form.OpenFile(QString::fromStdString(dir / "big.npy")));
  EXPECT_FALSE(p->Action("ActionOpen")->isEnabled()) << "one file at a time";
  EXPECT_FALSE(p->form.BtProceed()->isEnabled()) << "no run while reading";
  // Asked of the form itself: the refusal must not rest on the disabled button alone.
  EXPECT_FALSE(p->form.StartGeneration());
  EXPECT_TRUE(p->window->close());
  p.reset();  // joins the reader; its result goes nowhere
  // Delivers whatever events are still queued, so that one meant for the destroyed form would show
  // itself in this test.
  QApplication::processEvents();
}
