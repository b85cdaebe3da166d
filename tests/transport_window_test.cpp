// Analysis -> Transport...: the figures are the pipeline's and the command
// line's for the same fracture and options, the paths lie over the map from
// inlet to outlet, the breakthrough curves are drawn on a log time axis, bad
// fields are named, Cancel stops the work and says so.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "shell/ChartPanel.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"
#include "shell/TransportWindow.h"
#include "test_support.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// Builds the fracture straight through the engine. The mismatch length of 30 is fixed here, so a
// test comparing with the command line has to pass the same value there. A run that doesn't
// complete is recorded as a failure, but the caller still gets whatever fracture the outcome
// holds.
FractureResult Generate(int resolution, int seed) {
  GenerationRequest request;
  request.inputs.SetResolution(resolution);
  request.inputs.mismatchLength = 30.0;
  request.choices.seed1 = seed;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed());
  // A member of a local is not moved implicitly on return, so without std::move the whole fracture
  // would be copied.
  return std::move(outcome.fracture);
}

// Finds a chart series by its object name. The result is null both when no series has that name
// and when the one found is not a line series, so callers check it before use.
QLineSeries* SeriesOf(TTransportWindow& window, const char* key) {
  for (QAbstractSeries* s : window.CurvesPanel()->Chart()->series())
    if (s->objectName() == key) return qobject_cast<QLineSeries*>(s);
  return nullptr;
}

// The table's value of the row whose title starts with `name`, in column `axis` (0: x, 1: y).
QTableWidgetItem* Cell(TTransportWindow& window, const QString& name, int axis) {
  // The first row whose title starts with the name wins, so the name must be long enough to tell
  // rows apart: "mean" alone would fit both "mean arrival time" and "mean velocity". The unit at
  // the end of a title can be left out.
  CopyableTable* table = window.Table();
  for (int r = 0; r < table->rowCount(); ++r)
    if (table->verticalHeaderItem(r)->text().startsWith(name)) return table->item(r, axis);
  ADD_FAILURE() << "no row " << name.toStdString();
  // A missing row is already recorded as a failure. The shared blank item lets callers dereference
  // the result regardless, so the test goes on to its remaining rows instead of crashing.
  static QTableWidgetItem none;
  return &none;
}

// "transport x: first arrival 1.2 s, median ..." -> {"first arrival": "1.2", ...}
std::map<std::string, std::string> CliFigures(const std::string& lines, const std::string& axis) {
  // Only lines with the lead for the wanted axis are read. Each is cut at its commas, and the
  // words before the first number become the key. "first arrival 1.2 s" builds "first", then
  // "first arrival", stores "1.2" under it and stops, so the unit is dropped. A part without a
  // number adds nothing, and a repeated name keeps its last value.
  std::map<std::string, std::string> figures;
  std::istringstream in(lines);
  std::string line;
  const std::string lead = "transport " + axis + ": ";
  while (std::getline(in, line)) {
    if (line.rfind(lead, 0) != 0) continue;
    std::istringstream parts(line.substr(lead.size()));
    std::string part;
    while (std::getline(parts, part, ',')) {
      if (part.front() == ' ') part.erase(0, 1);
      // The value is the first word that reads as a number.
      std::istringstream words(part);
      std::string word, name;
      while (words >> word) {
        // The cast is needed because std::isdigit is undefined for negative char values, which
        // bytes of non-ASCII text can be. A leading minus counts as the start of a number too.
        if (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-')) {
          // Kept as text, not converted, so that the comparison with the table covers rounding and
          // number format as well.
          figures[name] = word;
          break;
        }
        name += (name.empty() ? "" : " ") + word;
      }
    }
  }
  return figures;
}

}  // namespace

// One fracture and one set of options go through three routes: the window, a direct RunPipeline
// call and the command line. The settings are written out separately for each, so a change to one
// must be made in all three or the exact comparisons fail.
TEST(TransportWindow, FiguresAreThePipelinesAndTheCommandLines) {
  const FractureResult f = Generate(128, 31);
  TTransportWindow window;
  window.show();
  window.SetFracture(f, 1);
  window.ParticlesEdit()->setText("3000");
  window.InjectionChoice()->setCurrentText("uniform");
  window.DiffusionEdit()->setText("1e-9");
  window.PressureDropEdit()->setText("500");
  window.ViscosityEdit()->setText("2e-3");
  QSignalSpy ended(&window, &TTransportWindow::ComputationEnded);
  QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
  ASSERT_TRUE(ended.wait(2 * quarvel::testing::TimeoutMs()));
  // takeFirst() also removes the entry from the spy. The signal's first argument tells whether the
  // computation succeeded, and the status text explains a failure.
  ASSERT_TRUE(ended.takeFirst().at(0).toBool()) << window.Status()->text().toStdString();
  ASSERT_NE(window.Result(), nullptr);
  EXPECT_TRUE(window.Status()->text().startsWith("Done: 3000 particles in x and in y"));

  // The pipeline asked as the window says it asks it: the same numbers, bit for bit.
  TransportInputs inputs;
  inputs.particles = 3000;
  inputs.injection = Injection::Uniform;
  inputs.diffusion = 1e-9;
  inputs.fluid.pressureDrop = 500;
  inputs.fluid.viscosity = 2e-3;
  Progress progress;
  const PipelineProducts products = RunPipeline(f, TransportRequest(inputs), progress);
  // The times are compared exactly, without a tolerance, so the run has to be repeatable. A lost
  // particle has NaN as its arrival time, and NaN is unequal to itself, so this also relies on
  // options under which no particle is lost.
  for (auto [shown, direct] : {std::pair{&window.Result()->x, &products.transport->x},
                               std::pair{&window.Result()->y, &products.transport->y}}) {
    EXPECT_EQ(shown->arrivalTime, direct->arrivalTime);
    EXPECT_EQ(shown->curveTime, direct->curveTime);
    EXPECT_EQ(shown->paths.size(), 100u);
  }

  // The command line's report and lines for the same fracture and options.
  const CliOutcome cli = RunCli("--quiet --resolution 128 --mismatch-length 30 --seed1 31 --transport --particles 3000 "
                                "--injection uniform --diffusion 1e-9 --pressure-drop 500 --viscosity 2e-3 --report -");
  // The two outputs are used separately: the JSON report comes from standard output because of
  // "--report -", while the readable "transport x:" lines are taken from the error output.
  ASSERT_EQ(cli.status, 0) << cli.err;
  const nlohmann::json report = nlohmann::json::parse(cli.out)["transport"];
  for (int axis = 0; axis < 2; ++axis) {
    const std::string name = axis == 0 ? "x" : "y";
    SCOPED_TRACE(name);
    const nlohmann::json& r = report[name];
    // The user role holds the unrounded number behind the cell, which is why it can be compared
    // exactly with the report. The rounded text of the cell is checked further down.
    auto value = [&](const QString& row) { return Cell(window, row, axis)->data(Qt::UserRole).toDouble(); };
    EXPECT_EQ(value("first arrival"), r["first_arrival_s"].get<double>());
    EXPECT_EQ(value("arrival time, 5 %"), r["arrival_quantiles_s"]["0.05"].get<double>());
    EXPECT_EQ(value("arrival time, 10 %"), r["arrival_quantiles_s"]["0.1"].get<double>());
    EXPECT_EQ(value("arrival time, 50 %"), r["arrival_quantiles_s"]["0.5"].get<double>());
    EXPECT_EQ(value("arrival time, 90 %"), r["arrival_quantiles_s"]["0.9"].get<double>());
    EXPECT_EQ(value("arrival time, 95 %"), r["arrival_quantiles_s"]["0.95"].get<double>());
    EXPECT_EQ(value("mean arrival time"), r["mean_arrival_s"].get<double>());
    EXPECT_EQ(value("variance of arrival time"), r["arrival_variance_s2"].get<double>());
    EXPECT_EQ(value("mean velocity"), r["mean_velocity_m_per_s"].get<double>());
    EXPECT_EQ(value("dispersivity"), r["dispersivity_m"].get<double>());
    EXPECT_EQ(value("tortuosity"), r["tortuosity"].get<double>());
    EXPECT_EQ(value("channelling"), r["channelling"].get<double>());
    EXPECT_EQ(value("particles arrived"), r["arrived"].get<double>());
    EXPECT_EQ(value("particles lost"), r["lost"].get<double>());
    // The text as the command line writes it.
    const auto lines = CliFigures(cli.err, name);
    ASSERT_FALSE(lines.empty()) << cli.err;
    // Pairs the command line's wording with the window's row titles, which differ for some
    // figures: "median" is the 50 % arrival time and "mean" the mean arrival time.
    const struct {
      const char* cli;
      const char* row;
    } same[] = {{"first arrival", "first arrival"}, {"median", "arrival time, 50 %"},
                {"mean", "mean arrival time"},      {"mean velocity", "mean velocity"},
                {"dispersivity", "dispersivity"},   {"tortuosity", "tortuosity"},
                {"channelling", "channelling"}};
    for (const auto& s : same) {
      // Stops here with the full output if a figure is absent, since at() would otherwise throw.
      ASSERT_TRUE(lines.count(s.cli)) << s.cli << "\n" << cli.err;
      EXPECT_EQ(Cell(window, s.row, axis)->text().toStdString(), lines.at(s.cli)) << s.cli;
    }
  }
  EXPECT_TRUE(window.Table()->verticalHeaderItem(0)->text().contains("(s)")) << "the units in the titles";

  // The breakthrough curves: every arrival time, on a log axis, up to all arrived.
  auto* timeAxis = qobject_cast<QLogValueAxis*>(window.CurvesPanel()->Chart()->axes(Qt::Horizontal).value(0));
  ASSERT_NE(timeAxis, nullptr);
  for (auto [key, d] : {std::pair{"breakthrough_x", &window.Result()->x}, {"breakthrough_y", &window.Result()->y}}) {
    QLineSeries* s = SeriesOf(window, key);
    ASSERT_NE(s, nullptr) << key;
    // The series has one point for each entry of curveTime. Its last height is exactly 1.0, the
    // share arrived once the curve is complete, and the axis has to span the first and the last
    // time.
    ASSERT_EQ(s->count(), static_cast<int>(d->curveTime.size())) << key;
    EXPECT_EQ(s->at(s->count() - 1).y(), 1.0);
    EXPECT_EQ(s->at(0).x(), d->curveTime[0]);
    EXPECT_LE(timeAxis->min(), d->curveTime.front());
    EXPECT_GE(timeAxis->max(), d->curveTime.back());
  }

  // The paths over the aperture, in cells: those that arrive run from the
  // inlet to the outlet of their direction.
  auto pathsRunAcross = [&](const ScalarMapPicture& picture, const TransportDirection& d, bool alongX) {
    ASSERT_EQ(picture.overlays.size(), 1u);
    ASSERT_EQ(picture.overlays[0].lines.size(), d.paths.size());
    for (size_t k = 0; k < d.paths.size(); ++k) {
      if (std::isnan(d.arrivalTime[static_cast<size_t>(d.paths[k].particle)])) continue;  // lost on the way
      const QPolygonF& line = picture.overlays[0].lines[k];
      EXPECT_NEAR(alongX ? line.front().x() : line.front().y(), 0.0, 1e-9) << k;
      EXPECT_NEAR(alongX ? line.back().x() : line.back().y(), 128.0, 1e-9) << k;
    }
  };
  // Held by reference to the map's picture, so the checks for x have to come before the click that
  // switches the map to y.
  const ScalarMapPicture& xMap = window.Map()->Picture();
  EXPECT_EQ(xMap.cells.size(), QSize(128, 128));
  EXPECT_TRUE(xMap.caption.contains("in x")) << xMap.caption.toStdString();
  pathsRunAcross(xMap, window.Result()->x, true);
  QTest::mouseClick(window.DirectionButton(1), Qt::LeftButton);
  const ScalarMapPicture& yMap = window.Map()->Picture();
  EXPECT_TRUE(yMap.caption.contains("in y"));
  pathsRunAcross(yMap, window.Result()->y, false);
  // Where the picture puts a path, it is drawn towards the path colour, scaled with the
  // map: thin and see-through, so the aperture still shows under it.
  {
    EXPECT_EQ(yMap.overlays[0].colour.rgb(), kPathColour.rgb());
    EXPECT_LT(yMap.overlays[0].colour.alpha(), 160) << "see-through";
    EXPECT_LT(yMap.overlays[0].width, 1.0) << "thin";
    ScalarMapLayout layout;
    window.Map()->resize(600, 600);
    const QImage image = window.Map()->Render(&layout);
    // A copy of the picture without its overlay, rendered at the same size, gives the map colour
    // under each path. Any difference between the two images then comes from the paths.
    ScalarMapPicture bare = yMap;
    bare.overlays.clear();
    ScalarMapWidget plain;
    plain.resize(600, 600);
    plain.SetPicture(bare);
    const QImage under = plain.Render();
    // Sum of the absolute differences in red, green and blue: 0 for equal colours, 765 at most.
    auto distance = [](QRgb a, QColor b) {
      return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue());
    };
    int onPath = 0, tried = 0;
    for (const QPolygonF& line : yMap.overlays[0].lines) {
      const QPointF p = line[line.size() / 2];
      // Turns cells into pixels within the map's rectangle: on a map 400 pixels wide, cell 64 of
      // 128 lies 200 pixels from its left edge.
      const int x = layout.map.left() + static_cast<int>(p.x() * layout.map.width() / 128.0);
      const int y = layout.map.top() + static_cast<int>(p.y() * layout.map.height() / 128.0);
      // Some pixel next to the point moved towards the path colour, not all the way.
      int gain = 0;
      bool shows = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const QRgb drawn = image.pixel(x + dx, y + dy), map = under.pixel(x + dx, y + dy);
          // Positive when the path brought the pixel nearer to the path colour. If the bare map is
          // 300 away and the drawn pixel 200, it moved by 100, which passes the limit of 40. The
          // remaining 200 is over 30, so the map still shows through. The pixel that moved most of
          // the nine decides for the path.
          const int moved = distance(map, kPathColour) - distance(drawn, kPathColour);
          if (moved > gain) {
            gain = moved;
            shows = distance(drawn, kPathColour) > 30;
          }
        }
      ++tried;
      onPath += gain > 40 && shows;
    }
    // More than eight in ten must pass, so at least 81 of 100 paths. Not all can be required:
    // where the bare map is already within 40 of the path colour, a gain above 40 is impossible.
    EXPECT_GT(onPath, tried * 8 / 10) << onPath << " of " << tried;
  }

  // Fewer paths, chosen: drawn at once from those kept, the caption says how many.
  window.PathsChoice()->setValue(10);
  ASSERT_EQ(window.Map()->Picture().overlays.size(), 1u);
  EXPECT_EQ(window.Map()->Picture().overlays[0].lines.size(), 10u);
  EXPECT_TRUE(window.Map()->Picture().caption.startsWith("Paths of 10 of 3000")) << window.Map()->Picture().caption.toStdString();
  // With no paths chosen the overlay itself stays in the picture, only without lines, so indexing
  // it remains valid.
  window.PathsChoice()->setValue(0);
  EXPECT_TRUE(window.Map()->Picture().overlays[0].lines.empty());
  window.PathsChoice()->setValue(500);
  EXPECT_EQ(window.Map()->Picture().overlays[0].lines.size(), 100u) << "no more than were kept";
  window.PathsChoice()->setValue(100);
  EXPECT_FALSE(window.StaleNote()->isVisible());
  // The same fracture is passed again under a new number. The note has to appear because of the
  // number alone, and changing the count of paths above must not have raised it.
  window.SetFracture(f, 2);
  EXPECT_TRUE(window.StaleNote()->isVisible()) << "another fracture on show";
}

TEST(TransportWindow, BadFieldsAreRefusedNamingThem) {
  struct Case {
    const char *particles, *diffusion, *pressureDrop, *viscosity;
    const char* says;
    int field;  // 0 particles, 1 diffusion, 2 pressure drop, 3 viscosity
  };
  const FractureResult f = Generate(64, 1);
  TTransportWindow window;
  window.SetFracture(f, 1);
  const QLineEdit* edits[] = {window.ParticlesEdit(), window.DiffusionEdit(), window.PressureDropEdit(),
                              window.ViscosityEdit()};
  // Each case spoils one field and leaves the other three valid, so the message can only come from
  // that field. The texts are compared as beginnings, so some stop before the value is quoted.
  // "2e9" is refused for its size, not its notation: exponents are accepted for whole numbers, as
  // "1e3" shows below.
  for (const Case& c : {Case{"many", "0", "1000", "1e-3", "Particles: \"many\" is not a whole number", 0},
                        Case{"2.5", "0", "1000", "1e-3", "Particles: \"2.5\" is not a whole number", 0},
                        Case{"0", "0", "1000", "1e-3", "Particles: must lie between 1 and 1000000000, is 0", 0},
                        Case{"2e9", "0", "1000", "1e-3", "Particles: must lie between 1 and 1000000000", 0},
                        Case{"100", "-1e-9", "1000", "1e-3", "Diffusion (m\u00b2/s): must be 0 (none) or more", 1},
                        Case{"100", "fast", "1000", "1e-3", "Diffusion (m\u00b2/s): \"fast\" is not a number", 1},
                        Case{"100", "0", "0", "1e-3", "Pressure drop (Pa): must be more than 0, is 0", 2},
                        Case{"100", "0", "", "1e-3", "Pressure drop (Pa): \"\" is not a number", 2},
                        Case{"100", "0", "1000", "nan", "Viscosity (Pa s): \"nan\" is not a number", 3},
                        Case{"100", "0", "1000", "-2", "Viscosity (Pa s): must be more than 0", 3}}) {
    window.ParticlesEdit()->setText(c.particles);
    window.DiffusionEdit()->setText(c.diffusion);
    window.PressureDropEdit()->setText(c.pressureDrop);
    window.ViscosityEdit()->setText(c.viscosity);
    QString message;
    // Has to be set up before Compute(), because the message appears and is dismissed during that
    // call. The flag and the text are read right after it returns.
    auto shown = DismissNextMessage(&message);
    EXPECT_FALSE(window.Compute()) << c.says;
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(message.startsWith(QString::fromUtf8(c.says))) << message.toStdString();
    EXPECT_EQ(edits[c.field]->selectedText(), edits[c.field]->text()) << "the field at fault is selected: " << c.says;
    EXPECT_FALSE(window.Busy());
  }
  // A decimal comma is taken, as in the program's other fields.
  TransportInputs inputs;
  QString problem;
  // Calls the reader directly, without a window. None means that no field is at fault. The blanks
  // around 2000 are ignored and "1,5e-9" is read as 1.5e-9.
  EXPECT_EQ(ReadTransportInputs("1e3", "1,5e-9", " 2000 ", "1,002e-3", inputs, problem), TransportField::None)
      << problem.toStdString();
  EXPECT_EQ(inputs.particles, 1000);
  EXPECT_EQ(inputs.diffusion, 1.5e-9);
  EXPECT_EQ(inputs.fluid.pressureDrop, 2000);
  EXPECT_EQ(inputs.fluid.viscosity, 1.002e-3);

  // No fracture was ever set here, so Compute() has to refuse with a message of its own instead of
  // starting.
  TTransportWindow empty;
  QString message;
  auto shown = DismissNextMessage(&message);
  EXPECT_FALSE(empty.Compute());
  EXPECT_TRUE(message.contains("no fracture on show")) << message.toStdString();
}

// Both rounds use the same window and spy, so the second also shows that a cancelled window can
// start again. Taking the signal out of the spy leaves it empty for the next round.
TEST(TransportWindow, CancelStopsTheWorkAndSaysSo) {
  const FractureResult f = Generate(256, 2);
  TTransportWindow window;
  window.show();
  window.SetFracture(f, 1);
  window.ParticlesEdit()->setText("50000");
  QSignalSpy ended(&window, &TTransportWindow::ComputationEnded);
  // In the flow solve and among the particles (the second half of the bar).
  for (double at : {0.2, 0.7}) {
    SCOPED_TRACE(at);
    // Must exist before Compute() starts the work. Holding the run at a known fraction keeps it
    // from finishing before the click on Cancel. The pause is still in scope while the end is
    // awaited, so cancelling has to get through to a held run.
    WorkPause pause(window.Task(), at);
    ASSERT_TRUE(window.Compute());
    EXPECT_FALSE(window.ComputeButton()->isEnabled());
    ASSERT_TRUE(pause.Reached());
    EXPECT_TRUE(window.Busy());
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    // Read before the event loop runs again, so this is the state set by the click itself. The
    // final text comes only once the work has really ended, during the wait below.
    EXPECT_EQ(window.Status()->text(), "Cancelling ...");
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
    EXPECT_FALSE(ended.takeFirst().at(0).toBool());
    EXPECT_EQ(window.Status()->text(), "Cancelled; no results.");
    EXPECT_EQ(window.Result(), nullptr);
    EXPECT_EQ(window.Table()->rowCount(), 0);
    EXPECT_TRUE(window.Map()->Picture().cells.isNull());
    EXPECT_TRUE(window.ComputeButton()->isEnabled());
  }
}

// Follows the window through the main form: the menu entry is disabled until a fracture exists,
// opening the window computes nothing, and a later generation marks the shown results as stale
// without running the transport again.
TEST(TransportWindow, OpensFromTheMenuOnTheFractureOnShow) {
  TMainWindow main;
  main.show();
  TFractureForm& form = *main.Form();
  QAction* transport = main.Action("ActionTransport");
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->text(), "&Transport...");
  EXPECT_FALSE(transport->isEnabled());
  QSignalSpy generated(&form, &TFractureForm::GenerationDone);
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(transport->isEnabled());

  TTransportWindow& window = *main.TransportWindow();
  transport->trigger();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.Busy()) << "run only when asked";
  EXPECT_LE(window.width(), 1280);
  EXPECT_LE(window.height(), 800);
  window.ParticlesEdit()->setText("500");
  QSignalSpy ended(&window, &TTransportWindow::ComputationEnded);
  ASSERT_TRUE(window.Compute());
  ASSERT_TRUE(ended.wait(2 * quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(ended.takeFirst().at(0).toBool()) << window.Status()->text().toStdString();
  // The map has one cell per column of the aperture grid, which shows that the window took the
  // fracture from the form.
  EXPECT_EQ(window.Map()->Picture().cells.width(), form.Result().aperture.Columns());
  EXPECT_FALSE(window.StaleNote()->isVisible());
  // A new seed gives another fracture. wait() returns on the next emission, so the entry left in
  // the spy by the first generation does not matter.
  form.Edit("EditSeed1")->setText("4242");
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(window.StaleNote()->isVisible());
  EXPECT_FALSE(window.Busy());
}

// The number of paths kept is the smallest of the number chosen, the number of particles and
// kTransportPathsShown. With 50 particles and 100 paths chosen, 50 are kept; choosing 5000 of
// 10000 gives the constant; choosing 0 keeps none.
TEST(TransportWindow, KeepsThePathsChosenNoMoreThanTheParticles) {
  struct Case {
    long particles, paths, kept;
  };
  for (const Case& c : {Case{10000, 100, 100}, Case{10000, 20, 20}, Case{50, 100, 50}, Case{10000, 0, 0},
                        Case{10000, 5000, kTransportPathsShown}}) {
    TransportInputs inputs;
    inputs.particles = c.particles;
    inputs.paths = c.paths;
    EXPECT_EQ(TransportRequest(inputs).transportOptions.keepPaths, c.kept) << c.particles << ", " << c.paths;
  }
}
