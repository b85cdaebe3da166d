// Redraw of the display area and a click with two profiles at N = 1024.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <cstdlib>

#include "bench_support.h"
#include "engine/GenerationRun.h"
#include "view/MapView.h"

using namespace quarvel;

namespace {

// The view is constructed from form, result and bitmaps, so these must be declared before it. The
// constructor body fills the last two afterwards.
struct Fixture {
  QWidget form;
  FractureResult result;
  ResultBitmaps bitmaps;
  MapView view{&form, result, bitmaps};
  QLabel mean, sections;
  Fixture() {
    result = bench::DefaultFracture(1024);
    bitmaps = bench::PicturesOf(result);
    view.SetStatusPanels(&mean, &sections);
  }
};

// Built on the first call, which comes from a running benchmark and so after main has made the
// QApplication that widgets need.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_RedrawView(benchmark::State& st) {
  Fixture& f = Shared();
  const bool touchPoints = st.range(0) != 0;
  for (auto _ : st) f.view.RedrawView(0, touchPoints);
}
BENCHMARK(BM_RedrawView)->ArgName("touchPoints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClickWithProfiles(benchmark::State& st) {
  Fixture& f = Shared();
  f.view.RedrawView(0, false);
  for (auto _ : st) f.view.ImageMouseDown(200, 300);
}
BENCHMARK(BM_ClickWithProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MouseMove(benchmark::State& st) {
  Fixture& f = Shared();
  f.view.RedrawView(0, false);
  int x = 0;
  // x runs 0 to 432 and starts again, so consecutive moves never land on the same point.
  for (auto _ : st) f.view.ImageMouseMove(x++ % 433, 100);
}
BENCHMARK(BM_MouseMove)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must precede the QApplication, which picks its platform when constructed; the 0 keeps a value
  // already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
