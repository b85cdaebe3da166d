// The command line's work on a fracture: reading one, its flow, its closure,
// its report, and ensembles. Known answers where the model has them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "engine/Ensemble.h"
#include "export/NpyFormat.h"
#include "export/Readers.h"
#include "export/Writers.h"
#include "test_support.h"

using namespace quarvel;
namespace fs = std::filesystem;

namespace {

using Outcome = quarvel::testing::CliOutcome;

// Without the progress display.
Outcome RunCli(const std::string& arguments, const std::string& prefix = "") {
  // The prefix is handed on as it is; the tests below use it for environment variables, ulimit,
  // timeout and mpiexec.
  return quarvel::testing::RunCli("--quiet " + arguments, prefix);
}

// An old folder of that name is deleted first, so files left by an earlier run cannot satisfy a
// check that a file exists. It also means a second call with the same name in one process wipes
// the first, so each test uses its own name.
fs::path Dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("quarvel-cli-work-" + std::to_string(getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// ASSERT_TRUE works only in a function returning void. A failure marks the test as failed and
// leaves this helper, but the calling test goes on.
void WriteNpyFile(const fs::path& path, const Matrix<double>& m) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f && WriteNpy(f, m));
  std::fclose(f);
}

// The parameter is a plain function pointer, so only lambdas without captures can be passed.
Matrix<double> Filled(int rows, int columns, double (*value)(int r, int c)) {
  Matrix<double> m(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) m(r, c) = value(r, c);
  return m;
}

// The value printed on the line that starts with `label`.
double Figure(const std::string& out, const std::string& label) {
  // Takes the first place where the label is followed by a colon and a space: for "mean aperture:
  // 0.25 mm" it skips those two characters and std::stod stops at the unit, giving 0.25. The
  // closure lines write "mean aperture 0.2" without the colon and so do not match.
  const auto at = out.find(label + ": ");
  // NaN equals nothing, itself included, so a line that was not printed fails EXPECT_EQ and
  // EXPECT_NEAR alike, even when it is absent on both sides.
  if (at == std::string::npos) return NAN;
  return std::stod(out.substr(at + label.size() + 2));
}

}  // namespace

// A map read from a file, its flow against the cubic law's known answers.
TEST(CliFlow, KnownAnswersFromFilesBothDirections) {
  const fs::path dir = Dir("flow");
  struct Case {
    const char* name;
    Matrix<double> map;
    double hx, hy;
  };
  // Stripes of 1 and 0.5 lying along the flow act in parallel, so the cubes average: (1 + 0.125) /
  // 2 = 0.5625, and the hydraulic aperture is its cube root, about 0.826.
  const double stripes3 = (1.0 + 0.125) / 2;                 // mean of a^3 over 1 and 0.5
  // Across the stripes the same cells act in series and the resistances add up: 2 / (1 + 8) =
  // 0.222, cube root about 0.606. The flow is then ruled by the narrow rows.
  const double harmonic3 = 2.0 / (1.0 + 1.0 / 0.125);        // harmonic mean of a^3
  // In the last case one closed column of six blocks all flow in x, giving 0, while in y the five
  // open columns carry 5/6 of the full flow, so the hydraulic aperture is the cube root of 5/6,
  // about 0.941.
  Case cases[] = {
      {"constant", Filled(8, 12, [](int, int) { return 0.25; }), 0.25, 0.25},
      {"rows alternate", Filled(10, 6, [](int r, int) { return r % 2 ? 0.5 : 1.0; }), std::cbrt(stripes3),
       std::cbrt(harmonic3)},
      {"closed column", Filled(6, 6, [](int, int c) { return c == 3 ? 0.0 : 1.0; }), 0.0, 1.0 * std::cbrt(5.0 / 6)},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".npy");
    WriteNpyFile(file, c.map);
    // None of the expected figures contains the size 7: a hydraulic aperture follows from the
    // apertures alone, whatever length the map stands for.
    const Outcome o = RunCli("--input '" + file.string() + "' --flow --physical-size 7");
    ASSERT_EQ(o.status, 0) << c.name << o.err;
    // The tolerance is relative, 2.5e-10 for 0.25, with a floor of 1e-12 so that the blocked
    // direction, whose answer is 0, does not ask for a tolerance of zero.
    EXPECT_NEAR(Figure(o.out, "hydraulic aperture x"), c.hx, 1e-9 * std::max(c.hx, 1e-3)) << c.name;
    EXPECT_NEAR(Figure(o.out, "hydraulic aperture y"), c.hy, 1e-9 * std::max(c.hy, 1e-3)) << c.name;
    EXPECT_EQ(o.out.find("top maximum"), std::string::npos) << "a map without walls has no wall statistics";
  }
  fs::remove_all(dir);
}

TEST(CliFlow, MapsAreWrittenBesideTheMatrixFormats) {
  const fs::path dir = Dir("maps");
  const std::string base = (dir / "f").string();
  // One run writes the maps and their flow in three formats. In .m2d and .npy each map gets its
  // own file, while the .vti gathers them in one.
  const Outcome o = RunCli("--output " + base + " --format m2d,npy,vti --flow --resolution 128");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char* name : {"f.flow-x.m2d", "f.flow-y.m2d", "f.flow-x.npy", "f.flow-y.npy", "f.pressure-x.m2d",
                           "f.pressure-y.npy", "f.vti", "f.top.npy"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // Pressures fall from the inlet (1) to the outlet (0); no pressure where
  // nothing flows.
  for (const auto& [name, alongY] : {std::pair{"f.pressure-x.m2d", false}, std::pair{"f.pressure-y.m2d", true}}) {
    SCOPED_TRACE(name);
    // As written: the readers, for apertures, refuse NaN.
    std::ifstream in(dir / name, std::ios::binary);
    // An .m2d begins with three 32-bit integers, the first two being rows and columns; the doubles
    // follow. The shape read here sizes the matrix, so the header has to be taken before the
    // values.
    std::int32_t shape[3] = {0, 0, 0};
    in.read(reinterpret_cast<char*>(shape), sizeof shape);
    Matrix<double> p(shape[0], shape[1]), a;
    in.read(reinterpret_cast<char*>(p.Data()), static_cast<std::streamsize>(sizeof(double) * p.Count()));
    // A read that comes up short sets the fail bit, so this one check covers both the header and
    // the values.
    ASSERT_TRUE(in) << "a whole map";
    ASSERT_EQ(ReadNpy((dir / "f.aperture.npy").string(), a), "");
    ASSERT_EQ(p.Rows(), a.Rows());
    double first = 0.0, last = 0.0;
    // The map is square, 128 by 128, so k may run along a row or a column with the same bound.
    for (int k = 0; k < p.Rows(); ++k) {
      // Flow in x enters at column 0 and leaves at the last column; flow in y enters at row 0 and
      // leaves at the last row. One NaN in these border lines would turn the whole sum into NaN
      // and fail the comparison below.
      first += alongY ? p(0, k) : p(k, 0);
      last += alongY ? p(p.Rows() - 1, k) : p(k, p.Columns() - 1);
    }
    // Cell pressures lie strictly between the two edge values, as the loop below demands, so the
    // border averages can only come near 1 and 0.
    EXPECT_GT(first / p.Rows(), 0.98);
    EXPECT_LT(last / p.Rows(), 0.02);
    for (int i = 0; i < p.Count(); ++i) {
      // The rule goes one way only. A closed cell must have no pressure, but an open cell may also
      // lack one, for instance a pocket that no flow reaches; cells that have one must lie between
      // outlet and inlet.
      if (a.Data()[i] <= 0.0) {
        ASSERT_TRUE(std::isnan(p.Data()[i])) << "cell " << i;
      }
      if (!std::isnan(p.Data()[i])) {
        ASSERT_TRUE(p.Data()[i] > 0.0 && p.Data()[i] < 1.0) << "cell " << i;
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "f.flow-x.vti")) << "the .vti holds the maps as arrays";
  std::ifstream vti(dir / "f.vti");
  const std::string head(4096, '\0');
  // The whole file is read as text because the array names stand in its XML, wherever the writer
  // places them.
  std::string text((std::istreambuf_iterator<char>(vti)), {});
  EXPECT_NE(text.find("Name=\"flow-x\""), std::string::npos);
  // The map written is the one solved: the same file read back gives the same answer.
  const Outcome again = RunCli("--input " + base + ".aperture.npy --flow --physical-size 100");
  // Exact equality is fair here, since .npy keeps full doubles and both runs solve the same
  // numbers for the same size.
  EXPECT_EQ(Figure(again.out, "hydraulic aperture x"), Figure(o.out, "hydraulic aperture x"));
  fs::remove_all(dir);
}

TEST(CliInput, ReadsEveryFormatAndRefusesBadFiles) {
  const fs::path dir = Dir("input");
  const std::string base = (dir / "g").string();
  ASSERT_EQ(RunCli("--output " + base + " --format frc,m2d,npy,gsf --resolution 64").status, 0);
  // The same aperture through every reader: the same mean.
  const Outcome frc = RunCli("--input " + base + ".frc");
  ASSERT_EQ(frc.status, 0) << frc.err;
  EXPECT_NE(frc.out.find("top maximum"), std::string::npos) << "a .frc has walls";
  for (const char* extension : {".aperture.m2d", ".aperture.npy"})
    EXPECT_EQ(Figure(RunCli("--input " + base + extension).out, "mean aperture"), Figure(frc.out, "mean aperture"))
        << extension;
  // A .gsf stores float32, about seven significant digits, so its mean can only agree within a
  // tolerance; the two double formats above must match exactly.
  EXPECT_NEAR(Figure(RunCli("--input " + base + ".aperture.gsf").out, "mean aperture"), Figure(frc.out, "mean aperture"),
              1e-6) << "float32 values";

  {
    // Three bytes, not even the 12 of the header. The stream is a temporary that closes at the end
    // of the statement, so the file is complete before the program opens it.
    std::ofstream(dir / "short.m2d") << "abc";
    // The header claims 100000 x 100000 doubles, 80 GB, and no data follows. The explicit length
    // 10 is needed because the first bytes contain zeros, where a plain C string would end.
    std::ofstream(dir / "huge.npy", std::ios::binary)
        << std::string("\x93NUMPY\x01\x00\x76\x00", 10)
        << "{'descr': '<f8', 'fortran_order': False, 'shape': (100000, 100000), }" << std::string(44, ' ') << "\n";
  }
  struct Bad {
    std::string arguments;
    std::string mentions;
  };
  // Four kinds of refusal: files that cannot be read, options with bad or absent partners, formats
  // such as frc and stl that an aperture without walls cannot fill, and --method, which makes no
  // sense for a fracture that already exists.
  const Bad bad[] = {
      {"--input " + (dir / "short.m2d").string(), "short.m2d"},
      {"--input " + (dir / "huge.npy").string(), "huge.npy"},
      {"--input " + (dir / "missing.npy").string(), "missing.npy"},
      {"--input " + (dir / "g.txt").string(), "g.txt"},
      {"--input " + base + ".aperture.npy --physical-size 0", "--physical-size"},
      {"--input " + base + ".aperture.npy --output " + base + "x", "--format"},
      {"--input " + base + ".aperture.npy --output " + base + "x --format frc", "frc"},
      {"--input " + base + ".aperture.npy --output " + base + "x --format fre", "fre"},
      {"--input " + base + ".aperture.npy --output " + base + "x --format stl", "stl"},
      {"--input " + base + ".aperture.npy --output " + base + "x --format voxels", "voxels"},
      {"--input " + base + ".frc --method vesk", "--method"},
      {"--format m2d", "--output"},
  };
  for (const Bad& b : bad) {
    const Outcome o = RunCli(b.arguments);
    EXPECT_EQ(o.status, 2) << b.arguments << "\n" << o.err;
    EXPECT_NE(o.err.find(b.mentions), std::string::npos) << b.arguments << "\n" << o.err;
  }
  // An unfit format must be noticed before the first file is opened for writing.
  EXPECT_FALSE(fs::exists(base + "x.frc"));
  fs::remove_all(dir);
}

TEST(CliReport, FixedKeysParseBackAndAgreeWithThePrintedLines) {
  const fs::path dir = Dir("report");
  const std::string report = (dir / "r.json").string();
  // The report holds a section for each kind of work asked for, so flow and closure are both
  // requested to make their keys appear.
  const Outcome o = RunCli("--method brown --resolution 256 --flow --closure 0,2 --report " + report);
  ASSERT_EQ(o.status, 0) << o.err;
  std::ifstream in(report);
  const nlohmann::json j = nlohmann::json::parse(in);
  for (const char* key : {"top", "bottom", "aperture", "spectrum", "matching", "parameters", "flow", "closure"})
    EXPECT_TRUE(j.contains(key)) << key;
  for (const char* wall : {"top", "bottom"}) {
    for (const char* key : {"mean", "std", "min", "max", "skewness", "kurtosis", "fractal_dimension", "fit_band_mm"})
      EXPECT_TRUE(j[wall].contains(key)) << wall << "." << key;
    // The dimension is measured back from the generated wall. No --fractal-dimension is given, so
    // 2.1 is the default input, and 0.03 is the room left for the estimate.
    EXPECT_NEAR(j[wall]["fractal_dimension"].get<double>(), 2.1, 0.03);
  }
  // Plot data come as parallel arrays, one value per wavelength, so a reader can pair them by
  // index only if their lengths agree.
  EXPECT_EQ(j["spectrum"]["wavelength_mm"].size(), j["spectrum"]["top"].size());
  EXPECT_EQ(j["matching"]["wavelength_mm"].size(), j["matching"]["phase_agreement"].size());
  EXPECT_EQ(j["parameters"]["seed1"], 79975397);
  EXPECT_EQ(j["parameters"]["method"], "brown");
  // The mean aperture stands in two sections and must be the same figure in both.
  EXPECT_NEAR(j["aperture"]["mean"].get<double>(), j["parameters"]["mean_aperture_mm"].get<double>(), 1e-12);
  // The report carries more digits than the printed line, hence a tolerance instead of equality.
  EXPECT_NEAR(j["flow"]["hydraulic_aperture_x_mm"].get<double>(), Figure(o.out, "hydraulic aperture x"), 1e-9);
  ASSERT_EQ(j["closure"].size(), 2u);
  // Entries follow the order of the list given to --closure: index 0 is the unloaded state and
  // index 1 is 2 MPa.
  EXPECT_EQ(j["closure"][1]["stress_mpa"], 2.0);
  // JSON has no NaN or infinity, so a number here is also a finite one; a null in its place fails.
  for (const char* key : {"mean_aperture_mm", "contact_fraction", "normal_closure_mm", "hydraulic_aperture_x_mm",
                          "hydraulic_aperture_y_mm"})
    EXPECT_TRUE(j["closure"][1][key].is_number()) << key;
  EXPECT_EQ(o.out.find("nan"), std::string::npos);
  EXPECT_NE(o.out.find("mean aperture: "), std::string::npos) << "the usual lines stay on stdout";

  // To stdout: the JSON alone there, the lines on stderr; the same document.
  const Outcome piped = RunCli("--method brown --resolution 256 --flow --closure 0,2 --report -");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The two documents must be equal in full, so nothing that changes between runs, such as a time
  // or the report's own path, can go into a report without breaking this.
  EXPECT_EQ(nlohmann::json::parse(piped.out), j);
  EXPECT_NE(piped.err.find("mean aperture: "), std::string::npos);
  fs::remove_all(dir);
}

// The flow lines in SI units follow from h and the fluid: k = h^2/12,
// T = rho g h^3 / (12 mu), K = rho g h^2 / (12 mu), and the flow rate is
// proportional to the pressure drop over the viscosity; the report has the same.
TEST(CliFlow, PhysicalFiguresFollowTheFluidAndBadFluidsNameTheOption) {
  const std::regex line(R"(flow (x|y): permeability ([0-9.e+-]+) m\^2, transmissivity ([0-9.e+-]+) m\^2/s, )"
                        R"(hydraulic conductivity ([0-9.e+-]+) m/s, flow rate ([0-9.e+-]+) m\^3/s)");
  // Collects the flow lines by axis. Group 1 is x or y, and groups 2 to 5 become indices 0 to 3:
  // permeability, transmissivity, conductivity, flow rate.
  auto figures = [&](const std::string& out) {
    std::map<std::string, std::array<double, 4>> found;
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
      found[(*m)[1]] = {std::stod((*m)[2]), std::stod((*m)[3]), std::stod((*m)[4]), std::stod((*m)[5])};
    return found;
  };
  // No fluid options here, so this run uses the defaults; the values 998.2, 1.002e-3 and the drop
  // of 1e3 in the checks below must follow them if they change.
  const Outcome water = RunCli("--method brown --resolution 64 --flow");
  const Outcome brine =
      RunCli("--method brown --resolution 64 --flow --pressure-drop 4e4 --viscosity 2e-3 --fluid-density 1200 "
             "--report -");
  ASSERT_EQ(water.status, 0) << water.err;
  ASSERT_EQ(brine.status, 0) << brine.err;
  const auto w = figures(water.out);
  const auto b = figures(brine.err);  // the report has stdout
  // Both axes must be there before the loop, because at() throws on a key that was not found. A
  // line whose wording drifts from the pattern shows up here as a wrong count.
  ASSERT_EQ(w.size(), 2u) << water.out;
  ASSERT_EQ(b.size(), 2u) << brine.out;
  const nlohmann::json report = nlohmann::json::parse(brine.out);
  for (const char* axis : {"x", "y"}) {
    // The line gives millimetres; the formulas need metres.
    const double h = Figure(water.out, std::string("hydraulic aperture ") + axis) * 1e-3;
    // The weight of the fluid over its viscosity, rho g / mu: about 9.77e6 for the default fluid
    // and 5.88e6 for the brine.
    const double ww = 998.2 * 9.80665 / 1.002e-3, bw = 1200 * 9.80665 / 2e-3;
    // Structured bindings take the four figures in the order figures() stored them.
    const auto& [k, T, K, q] = w.at(axis);
    EXPECT_NEAR(k, h * h / 12, 1e-9 * k) << axis;
    EXPECT_NEAR(T, ww * h * h * h / 12, 1e-9 * T) << axis;
    EXPECT_NEAR(K, ww * h * h / 12, 1e-9 * K) << axis;
    // h comes from the water run on purpose: the hydraulic aperture belongs to the map and not to
    // the fluid, so the brine must give the same one.
    EXPECT_NEAR(b.at(axis)[1], bw * h * h * h / 12, 1e-9 * b.at(axis)[1]) << axis;
    // 40 times the pressure drop and about half the mobility: the brine's flow rate is 40 x 0.501
    // = 20.04 times the water's.
    EXPECT_NEAR(b.at(axis)[3], q * (4e4 / 1e3) * (1.002e-3 / 2e-3), 1e-9 * b.at(axis)[3]) << axis;
    const nlohmann::json& flow = report["flow"];
    EXPECT_NEAR(flow[std::string("flow_rate_") + axis + "_m3_per_s"].get<double>(), b.at(axis)[3], 1e-9 * b.at(axis)[3]);
    EXPECT_NEAR(flow[std::string("intrinsic_transmissivity_") + axis + "_m3"].get<double>(), h * h * h / 12,
                1e-9 * h * h * h);
    EXPECT_FALSE(flow.contains(std::string("transmissivity_") + axis + "_m3")) << "renamed: it is h^3/12";
  }
  EXPECT_EQ(report["flow"]["fluid"], nlohmann::json({{"pressure_drop_pa", 4e4}, {"viscosity_pa_s", 2e-3},
                                                     {"density_kg_per_m3", 1200.0}}));
  for (const char* option : {"--pressure-drop", "--viscosity", "--fluid-density"})
    for (const char* value : {"0", "-1", "nan", "inf", "x"}) {
      const Outcome bad = RunCli(std::string("--flow ") + option + " " + value);
      EXPECT_EQ(bad.status, 2) << option << " " << value;
      // rfind with position 0 can match only at the very start, so this asks that stderr begins
      // with the program's name and the option, not merely that it mentions them.
      EXPECT_EQ(bad.err.rfind(std::string("quarvel-cli: ") + option, 0), 0u) << bad.err;
    }
}

// Apertures that change along x only. Flow in x: every particle crosses the
// same columns, t = sum_c d^2 a_c / Q_row with Q_row the flow of one row. Flow
// in y: each column is a pair of parallel plates, t_c = 12 mu L^2 / (a_c^2 dP).
// Read back from the arrivals files; the lines, the report and the files agree.
TEST(CliTransport, ArrivalFilesGiveTheKnownTimesOfColumnStripes) {
  const fs::path dir = Dir("transport");
  const int rows = 6, columns = 8;
  // Eight columns from 0.2 to 0.55 mm. All differ, so a particle counted in the wrong column gives
  // a wrong time.
  auto aperture = [](int c) { return 0.2 + 0.05 * c; };  // mm
  Matrix<double> map(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) map(r, c) = aperture(c);
  WriteNpyFile(dir / "stripes.npy", map);
  const double dP = 2500.0, mu = 1.5e-3, d = 0.01;  // Pa, Pa s, m: 80 mm over 8 columns
  const Outcome o = RunCli("--input " + (dir / "stripes.npy").string() +
                           " --physical-size 80 --transport --particles 600 --paths 7 --pressure-drop 2500 "
                           "--viscosity 1.5e-3 --output " + (dir / "t").string() + " --format npy --report " +
                           (dir / "t.json").string());
  ASSERT_EQ(o.status, 0) << o.err;
  double resistance = 0.0;  // of one row, per unit pressure drop, 1/mm^3
  // Cells of one row lie in series, and for square cells each adds 12 / a^3 whatever its size. The
  // eight add up to about 3480 per mm^3, of which the narrowest column alone is 1500.
  for (int c = 0; c < columns; ++c) resistance += 12.0 / std::pow(aperture(c), 3);
  // The factor 1e-9 turns cubic millimetres into cubic metres: 1e-9 / 3480 x 2500 / 1.5e-3 is
  // about 4.79e-7 m^3/s for one row.
  const double rowFlow = 1e-9 / resistance * dP / mu;  // m^3/s
  double tx = 0.0;
  // Time is volume over flow. The columns of one row hold 3.0e-7 m^3 in all, which at 4.79e-7
  // m^3/s takes about 0.63 s.
  for (int c = 0; c < columns; ++c) tx += d * d * aperture(c) * 1e-3 / rowFlow;

  // Reads one arrivals file and returns start, arrival time and path length per particle. The
  // particle number is checked and dropped; std::stod throws on an empty field, so a short row
  // does not go unnoticed.
  auto read = [&](const char* axis) {
    std::ifstream in(dir / (std::string("t.arrivals-") + axis + ".csv"));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "particle,start_mm,arrival_time_s,path_length_mm");
    std::vector<std::array<double, 3>> rowsRead;
    while (std::getline(in, line)) {
      std::array<double, 4> v{};
      std::stringstream fields(line);
      std::string field;
      for (double& x : v) {
        std::getline(fields, field, ',');
        x = std::stod(field);
      }
      // Particles are numbered from 0 in file order without gaps.
      EXPECT_EQ(v[0], static_cast<double>(rowsRead.size()));
      rowsRead.push_back({v[1], v[2], v[3]});
    }
    return rowsRead;
  };
  const auto x = read("x"), y = read("y");
  // Every particle must be listed for both directions, since nothing in this map is closed.
  ASSERT_EQ(x.size(), 600u);
  ASSERT_EQ(y.size(), 600u);
  double mean = 0.0;
  for (const auto& [start, time, length] : x) {
    ASSERT_NEAR(time, tx, 1e-9 * tx);
    // Rows are alike, so nothing drives a particle sideways and its path is the straight 80 mm.
    ASSERT_NEAR(length, 80.0, 1e-9 * 80.0);
    mean += time / 600.0;
  }
  std::vector<int> perColumn(columns, 0);
  for (const auto& [start, time, length] : y) {
    // Columns are 10 mm wide, so a start at 34.7 mm lies in column 3.
    const int c = static_cast<int>(start / 10.0);
    ASSERT_TRUE(c >= 0 && c < columns) << start;
    ++perColumn[static_cast<size_t>(c)];
    const double a = aperture(c) * 1e-3, L = 0.06;
    // With a pressure drop over 60 mm (six rows of 10 mm) the mean speed in a column is a^2 dP /
    // (12 mu L). For column 0, with 0.2 mm, the time is 0.648 s.
    ASSERT_NEAR(time, 12.0 * mu * L * L / (a * a * dP), 1e-9 * time) << "column " << c;
  }
  // Flux-weighted: each column takes its share of the inflow, a^3 of the whole.
  double cubes = 0.0;
  for (int c = 0; c < columns; ++c) cubes += std::pow(aperture(c), 3);
  // The cubes add up to 0.54, so column 0 should get 600 x 0.008 / 0.54 = 8.9 particles and column
  // 7 about 184.9. Whole particles can only come close to such shares, hence the tolerance of one.
  for (int c = 0; c < columns; ++c)
    EXPECT_NEAR(perColumn[static_cast<size_t>(c)], 600.0 * std::pow(aperture(c), 3) / cubes, 1.0) << c;

  std::ifstream reportFile(dir / "t.json");
  const nlohmann::json report = nlohmann::json::parse(reportFile);
  const nlohmann::json& rx = report["transport"]["x"];
  // The mean worked out from the file must be the report's own, within rounding, so the file holds
  // the same arrivals as the statistics were made from.
  EXPECT_NEAR(rx["mean_arrival_s"].get<double>(), mean, 1e-12 * mean);
  EXPECT_EQ(rx["particles"], 600);
  EXPECT_EQ(rx["lost"], 0);
  auto Number = [](double v) {  // as the lines print figures
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return std::string(text);
  };
  // Rebuilds the line from the report with the same ten digits, so line and report have to come
  // from the same figures; the 0.5 quantile is printed as the median.
  EXPECT_NE(o.out.find("transport x: first arrival " + Number(rx["first_arrival_s"].get<double>()) + " s, median " +
                       Number(rx["arrival_quantiles_s"]["0.5"].get<double>()) + " s, mean " +
                       Number(rx["mean_arrival_s"].get<double>()) + " s"),
            std::string::npos)
      << o.out;
  for (const char* axis : {"x", "y"}) {
    // Paths are drawn for the 7 asked for with --paths, independent of the 600 particles that are
    // timed.
    std::ifstream vtp(dir / (std::string("t.paths-") + axis + ".vtp"), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(vtp)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("NumberOfLines=\"7\""), std::string::npos) << axis;
  }
}

TEST(CliTransport, BadOptionsNameTheOptionBeforeAnyWork) {
  struct Case {
    const char* arguments;
    const char* message;  // the start of stderr
  };
  // Besides values out of range there are clashes between options: more paths than particles, and
  // periodicity stated where the program already knows it or where it rules out the tensor.
  for (const Case& c : {Case{"--particles 10", "quarvel-cli: --particles: needs --transport"},
                        Case{"--transport --particles 0", "quarvel-cli: --particles: "},
                        Case{"--transport --injection random", "quarvel-cli: --injection: "},
                        Case{"--transport --diffusion -1e-9", "quarvel-cli: --diffusion: "},
                        Case{"--transport --diffusion nan", "quarvel-cli: --diffusion: "},
                        Case{"--transport --particles 5 --paths 6", "quarvel-cli: --paths: "},
                        Case{"--periodic --tensor", "quarvel-cli: --periodic: is for an --input map"},
                        Case{"--non-periodic --tensor", "quarvel-cli: --tensor: the walls were made non-periodic"}}) {
    const Outcome bad = RunCli(c.arguments);
    EXPECT_EQ(bad.status, 2) << c.arguments;
    EXPECT_EQ(bad.err.rfind(c.message, 0), 0u) << c.arguments << ": " << bad.err;
    // An empty stdout shows that the refusal came before any statistics were worked out and
    // printed.
    EXPECT_EQ(bad.out, "") << c.arguments;
  }
  const fs::path dir = Dir("tensor-input");
  WriteNpyFile(dir / "m.npy", Filled(8, 8, [](int, int) { return 0.3; }));
  // A map file does not say whether its edges repeat, and the tensor needs to know. The refusal
  // must therefore name --periodic, by which the user can state it.
  const Outcome loaded = RunCli("--input " + (dir / "m.npy").string() + " --tensor");
  EXPECT_EQ(loaded.status, 2);
  EXPECT_NE(loaded.err.find("--tensor: a map read from a file is not known to repeat at its edges"), std::string::npos)
      << loaded.err;
  EXPECT_NE(loaded.err.find("(--periodic)"), std::string::npos) << loaded.err;
}

// A map that nothing crosses: its transport line says so, never "nan".
TEST(CliTransport, NoArrivalIsSaidInWords) {
  const fs::path dir = Dir("no-arrival");
  // Column 4 is shut from edge to edge, so nothing crosses in x. That is a result and not an
  // error, hence the exit code 0 below.
  WriteNpyFile(dir / "shut.npy", Filled(8, 8, [](int, int c) { return c == 4 ? 0.0 : 0.3; }));
  const Outcome o = RunCli("--input " + (dir / "shut.npy").string() + " --transport --particles 20 --paths 0");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("transport x: no particle arrived"), std::string::npos) << o.out;
  // Means and quantiles over no arrivals have no value, and an endless travel time would print as
  // "inf"; neither may reach the user.
  EXPECT_EQ(o.out.find("nan"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("inf"), std::string::npos) << o.out;
}

TEST(CliClosure, LinesFallMonotonicallyAndBadValuesNameTheOption) {
  // Stresses in ascending order, starting at zero: the comparisons below take each line against
  // the one before it.
  const Outcome o = RunCli("--method vesk --resolution 128 --closure 0,1,5,20");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::regex line(R"(closure at ([0-9.]+) MPa: mean aperture ([0-9.e+-]+) mm, contact fraction ([0-9.e+-]+), )"
                        R"(hydraulic aperture x ([0-9.e+-]+) mm, y ([0-9.e+-]+) mm)");
  std::vector<std::array<double, 5>> rows;
  for (std::sregex_iterator m(o.out.begin(), o.out.end(), line), end; m != end; ++m)
    rows.push_back({std::stod((*m)[1]), std::stod((*m)[2]), std::stod((*m)[3]), std::stod((*m)[4]), std::stod((*m)[5])});
  // Counting the matches first guards the loop: with no line recognised it would run zero times
  // and pass.
  ASSERT_EQ(rows.size(), 4u) << o.out;
  for (size_t i = 1; i < rows.size(); ++i) {
    // Strict comparisons, so a stress that was ignored and gave the same line again would fail as
    // well.
    EXPECT_LT(rows[i][1], rows[i - 1][1]) << "mean aperture falls";
    EXPECT_GT(rows[i][2], rows[i - 1][2]) << "contact grows";
    EXPECT_LT(rows[i][3], rows[i - 1][3]) << "hydraulic aperture falls";
  }
  EXPECT_EQ(rows[0][1], Figure(o.out, "mean aperture")) << "no load: the map as generated";

  // Both ends of the range for Poisson's ratio, -1 and 0.5, are themselves refused. The list must
  // ascend and have no empty entry, and --hardness alone or with --flow is refused because it acts
  // only in a closure.
  for (const char* arguments : {"--closure -1", "--closure 5,1", "--closure 1,,2", "--closure ''", "--closure x",
                                "--closure 1 --poisson-ratio 0.5", "--closure 1 --poisson-ratio -1",
                                "--closure 1 --young-modulus 0", "--closure 1 --young-modulus -3",
                                "--closure 1 --hardness 0", "--closure 1 --hardness -2", "--closure 1 --hardness nan",
                                "--closure 1 --hardness inf", "--closure 1 --hardness x", "--closure 1 --hardness ''",
                                "--hardness 1", "--flow --hardness 1"}) {
    const Outcome bad = RunCli(arguments);
    EXPECT_EQ(bad.status, 2) << arguments;
    const std::string a = arguments;
    // Almost every argument string contains --closure too, so the more particular options are
    // looked for first and --closure is what remains.
    const std::string option = a.find("--poisson") != std::string::npos  ? "--poisson-ratio"
                               : a.find("--young") != std::string::npos  ? "--young-modulus"
                               : a.find("--hardness") != std::string::npos ? "--hardness"
                                                                           : "--closure";
    EXPECT_NE(bad.err.find(option), std::string::npos) << arguments << ": " << bad.err;
  }
  // At or above the hardness every cell would yield.
  for (const char* stresses : {"1,500", "500", "1,600"}) {
    // 0.5 GPa is 500 MPa. The case "500" lies exactly on the limit, so a stress must stay below
    // the hardness, and "1,500" shows that a later entry of the list is checked too.
    const Outcome bad = RunCli(std::string("--closure ") + stresses + " --hardness 0.5");
    EXPECT_EQ(bad.status, 2) << stresses;
    // The text after the last comma is the stress to be named: "500" from "1,500". With no comma
    // rfind returns npos, npos + 1 wraps round to 0, and the whole string is taken.
    EXPECT_NE(bad.err.find("--hardness: stress " + std::string(stresses).substr(std::string(stresses).rfind(',') + 1) +
                           " MPa is not below the hardness 0.5 GPa"),
              std::string::npos)
        << bad.err;
  }
}

// With a hardness the lines end in the plastic fraction, the report gives it
// per stress and the hardness among the closure parameters; without one the
// lines are as they were, the fraction 0 and the hardness null. A hardness
// far above every pressure is the elastic closure.
TEST(CliClosure, HardnessInTheLinesAndTheReport) {
  const fs::path dir = Dir("hardness");
  const std::string common = "--method vesk --resolution 128 --closure 0,5,20 ";
  struct Case {
    const char* hardness;  // --hardness, or none
    bool yields;           // some cells at the cap at 20 MPa
  };
  // Group 3 is the optional ending and group 4 its number. The newline at the end makes the line
  // stop there, so some other addition to it would keep the line from matching and show in the
  // count.
  const std::regex line(R"(closure at ([0-9.]+) MPa: mean aperture [0-9.e+-]+ mm, contact fraction ([0-9.e+-]+), )"
                        R"(hydraulic aperture x [0-9.e+-]+ mm, y [0-9.e+-]+ mm(, plastic fraction ([0-9.e+-]+))?\n)");
  std::vector<nlohmann::json> reports;
  // The order matters: the runs are stored in this sequence, and the comparisons at the end take
  // reports[0] as elastic, [1] as yielding and [2] as very hard.
  for (const Case c : {Case{nullptr, false}, Case{"0.1", true}, Case{"1e9", false}}) {
    SCOPED_TRACE(c.hardness ? c.hardness : "none");
    // Each run writes over the same report; it is parsed into memory before the next one starts.
    const std::string report = (dir / "r.json").string();
    const Outcome o = RunCli(common + (c.hardness ? std::string("--hardness ") + c.hardness + " " : "") + "--report " +
                             report);
    ASSERT_EQ(o.status, 0) << o.err;
    std::ifstream in(report);
    const nlohmann::json j = nlohmann::json::parse(in);
    ASSERT_EQ(j["closure"].size(), 3u);
    if (c.hardness) {
      EXPECT_EQ(j["closure_parameters"]["hardness_gpa"], std::stod(c.hardness));
    } else {
      EXPECT_TRUE(j["closure_parameters"]["hardness_gpa"].is_null()) << j["closure_parameters"];
    }
    size_t k = 0;
    for (std::sregex_iterator m(o.out.begin(), o.out.end(), line), end; m != end; ++m, ++k) {
      // Stops before the report is indexed past its three entries, should more lines match than
      // stresses were given.
      ASSERT_LT(k, 3u);
      const nlohmann::json& step = j["closure"][k];
      EXPECT_EQ(std::stod((*m)[1]), step["stress_mpa"].get<double>());
      EXPECT_NEAR(std::stod((*m)[2]), step["contact_fraction"].get<double>(), 1e-9);
      // An optional group that took no part in the match has matched == false; reading it as a
      // number would throw.
      EXPECT_EQ((*m)[3].matched, c.hardness != nullptr) << "the plastic fraction only with a hardness";
      if (c.hardness) {
        EXPECT_NEAR(std::stod((*m)[4]), step["plastic_fraction"].get<double>(), 1e-9);
      } else {
        EXPECT_EQ(step["plastic_fraction"], 0.0);
      }
    }
    EXPECT_EQ(k, 3u) << o.out;
    const double plastic = j["closure"][2]["plastic_fraction"].get<double>();
    // 0.1 GPa is 100 MPa, five times the mean stress of 20 MPa. Yielding still starts, because the
    // load rests on the few cells in contact and the pressure there is far higher than the mean.
    EXPECT_EQ(plastic > 0.0, c.yields) << plastic;
    if (c.hardness) {
      // Only a cell that carries load can yield, so the plastic fraction is part of the contact
      // fraction.
      EXPECT_LE(plastic, j["closure"][2]["contact_fraction"].get<double>());
    }
    reports.push_back(j);
  }
  for (size_t k = 0; k < 3; ++k) {
    const nlohmann::json &elastic = reports[0]["closure"][k], &hard = reports[2]["closure"][k];
    // Contact fractions must be identical, while the mean apertures may differ by rounding, 1e-10
    // of their size.
    EXPECT_EQ(hard["contact_fraction"], elastic["contact_fraction"]);
    EXPECT_NEAR(hard["mean_aperture_mm"].get<double>(), elastic["mean_aperture_mm"].get<double>(),
                1e-10 * elastic["mean_aperture_mm"].get<double>());
    EXPECT_EQ(hard["plastic_fraction"], 0.0);
  }
  // Yielding cells let the walls come closer than elastic ones at 20 MPa.
  EXPECT_GT(reports[1]["closure"][2]["contact_fraction"].get<double>(),
            reports[0]["closure"][2]["contact_fraction"].get<double>());
  EXPECT_GT(reports[1]["closure"][2]["normal_closure_mm"].get<double>(),
            reports[0]["closure"][2]["normal_closure_mm"].get<double>());
  fs::remove_all(dir);
}

TEST(CliEnsemble, SeedsJobsRangesAndFiles) {
  const fs::path dir = Dir("ensemble");
  const std::string common = "--method kestle --resolution 64 --seed1 11 --seed2 22 --realisations 5 --flow ";
  // The same ensemble with one job and with three. The second run also writes maps, so the
  // equality of the tables shows that neither the number of jobs nor the saving touches a figure.
  const Outcome one = RunCli(common + "--jobs 1 --summary " + (dir / "one.csv").string());
  const Outcome many =
      RunCli(common + "--jobs 3 --summary " + (dir / "many.csv").string() + " --output " + (dir / "e").string() +
             " --format m2d");
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(many.status, 0) << many.err;
  const auto one_csv = quarvel::testing::ReadAll((dir / "one.csv").string());
  EXPECT_EQ(one_csv, quarvel::testing::ReadAll((dir / "many.csv").string())) << "jobs do not change a figure";

  // The statistics go to a second file named after the first: one.csv gives one.stats.csv.
  EXPECT_EQ(quarvel::testing::ReadAll((dir / "one.stats.csv").string()),
            quarvel::testing::ReadAll((dir / "many.stats.csv").string()));

  // Rows: a header and five realisations; beside them, under the same
  // header, mean, std, min, max.
  std::istringstream lines(std::string(one_csv.begin(), one_csv.end()));
  std::vector<std::string> rows;
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  ASSERT_EQ(rows.size(), 6u);
  const auto statistics_csv = quarvel::testing::ReadAll((dir / "one.stats.csv").string());
  std::istringstream statisticsLines(std::string(statistics_csv.begin(), statistics_csv.end()));
  std::string statisticsHeader;
  std::getline(statisticsLines, statisticsHeader);
  EXPECT_EQ(statisticsHeader, rows[0]);
  // The four statistics rows are appended to the same list, so rows[0] is the header, 1 to 5 are
  // the realisations and 6 to 9 are mean, std, min and max; the indices further down rest on this.
  for (std::string row; std::getline(statisticsLines, row);) rows.push_back(row);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].rfind("realisation,seed1,seed2,mean_aperture_mm", 0), 0u);
  EXPECT_NE(rows[0].find("hydraulic_aperture_x_mm"), std::string::npos);
  for (int i = 1; i <= 5; ++i) {
    // Realisations count from 1, which is why the number is also the row index after the header.
    // Their seeds depend only on the two given seeds and the number.
    const RealisationSeeds seeds = SeedsOfRealisation(11, 22, i);
    EXPECT_EQ(rows[i].rfind(std::to_string(i) + "," + std::to_string(seeds.seed1) + "," + std::to_string(seeds.seed2) +
                                ",",
                            0),
              0u)
        << rows[i];
  }
  for (const char* label : {"mean,", "std,", "min,", "max,"})
    EXPECT_NE(std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(label, 0) == 0; }),
              rows.end())
        << label;
  // The figures rows, worked out here from the rows printed (10 digits).
  auto fields = [](const std::string& row) {
    std::vector<std::string> out;
    std::stringstream in(row);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
  };
  // The first three columns are the number and the two seeds, which have no statistics to compare.
  for (size_t column = 3; column < fields(rows[0]).size(); ++column) {
    std::vector<double> v;
    for (int i = 1; i <= 5; ++i) v.push_back(std::stod(fields(rows[static_cast<size_t>(i)])[column]));
    double mean = 0.0, squares = 0.0;
    for (double x : v) mean += x / 5;
    for (double x : v) squares += (x - mean) * (x - mean);
    // The sum of squares is divided by 4, one less than the five realisations: the sample standard
    // deviation.
    const double expected[] = {mean, std::sqrt(squares / 4), *std::min_element(v.begin(), v.end()),
                               *std::max_element(v.begin(), v.end())};
    for (int k = 0; k < 4; ++k) {
      const std::string text = fields(rows[static_cast<size_t>(6 + k)])[column];
      // The rows carry ten digits, so a mean recomputed from them agrees to about 1e-8 of its
      // size; the added 1e-12 serves columns whose value is 0.
      EXPECT_NEAR(std::stod(text), expected[k], 1e-8 * std::fabs(expected[k]) + 1e-12) << rows[0] << " column " << column;
    }
  }

  // A range makes the same rows; realisation 4 alone, by its seeds, makes the same files.
  const Outcome part = RunCli(common + "--realisation-range 3:5 --summary " + (dir / "part.csv").string());
  ASSERT_EQ(part.status, 0) << part.err;
  const auto part_csv = quarvel::testing::ReadAll((dir / "part.csv").string());
  std::istringstream partLines(std::string(part_csv.begin(), part_csv.end()));
  std::vector<std::string> partRows;
  for (std::string row; std::getline(partLines, row);) partRows.push_back(row);
  ASSERT_GE(partRows.size(), 3u);
  // A range keeps the numbering of the whole ensemble: its first row is realisation 3 with that
  // realisation's seeds, the same text as in the full table.
  EXPECT_EQ(partRows[1], rows[3]);
  EXPECT_EQ(partRows[2], rows[4]);
  // An ordinary single run with the seeds of realisation 4 must give the same bytes as the
  // ensemble's file, so any one realisation can be made again from its row in the table.
  const RealisationSeeds fourth = SeedsOfRealisation(11, 22, 4);
  ASSERT_EQ(RunCli("--method kestle --resolution 64 --seed1 " + std::to_string(fourth.seed1) + " --seed2 " +
                   std::to_string(fourth.seed2) + " --output " + (dir / "alone").string() + " --format m2d")
                .status,
            0);
  EXPECT_EQ(quarvel::testing::ReadAll((dir / "e-0004.aperture.m2d").string()),
            quarvel::testing::ReadAll((dir / "alone.aperture.m2d").string()));
  EXPECT_TRUE(fs::exists(dir / "e-0004.flow-y.m2d"));

  // --summary and --jobs are refused without --realisations, and an ensemble cannot send a report
  // to stdout. Ranges must start at 1 or later, hold something and stay within the ensemble.
  for (const char* arguments : {"--realisations 0", "--realisations 3 --jobs 0", "--summary s.csv",
                                "--realisations 3 --realisation-range 2:2", "--realisations 3 --realisation-range 0:2",
                                "--realisations 3 --realisation-range 1:5", "--realisations 3 --realisation-range x",
                                "--jobs 2", "--realisations 2 --report -"}) {
    const Outcome bad = RunCli(arguments);
    EXPECT_EQ(bad.status, 2) << arguments << ": " << bad.err;
  }
  fs::remove_all(dir);
}

// SplitMix64's published first outputs from state 0, and seeds worked out
// independently for realisations 1 and 2 of (79975397, 737375979).
TEST(CliEnsemble, MixingFunctionKnownValues) {
  // The second argument picks the output by its place in the sequence, counted from 1. Changing
  // this function would change the seeds, and so the fractures, of every ensemble.
  EXPECT_EQ(SplitMix64Output(0, 1), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(SplitMix64Output(0, 2), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(SplitMix64Output(0, 3), 0x06C45D188009454Full);
  EXPECT_EQ(SeedsOfRealisation(79975397, 737375979, 1).seed1, 1063672235);
  EXPECT_EQ(SeedsOfRealisation(79975397, 737375979, 1).seed2, 792869341);
  EXPECT_EQ(SeedsOfRealisation(79975397, 737375979, 2).seed1, 1166724074);
  EXPECT_EQ(SeedsOfRealisation(79975397, 737375979, 2).seed2, 606509673);
}

// The grid split over two processes gives the answer of one.
TEST(CliFlow, TwoMpiProcessesAgreeWithOne) {
  const fs::path dir = Dir("mpi");
  const std::string base = (dir / "m").string();
  ASSERT_EQ(RunCli("--method vesk --resolution 128 --output " + base + " --format npy").status, 0);
  // One file is made first and read by both runs, so a difference can come only from splitting the
  // solve.
  const Outcome single = RunCli("--input " + base + ".aperture.npy --flow");
  // The prefix puts mpiexec in front of the program. The two variables let Open MPI run as root,
  // as it often must in containers, and --oversubscribe allows two processes on a machine with a
  // single slot.
  const Outcome split = RunCli("--input " + base + ".aperture.npy --flow",
                               "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 " MPIEXEC " -np 2 "
                               "--oversubscribe ");
  ASSERT_EQ(split.status, 0) << split.err;
  for (const char* label : {"hydraulic aperture x", "hydraulic aperture y"}) {
    // A relative tolerance: work shared between processes adds numbers in another order, and the
    // last digits may differ.
    EXPECT_NEAR(Figure(split.out, label), Figure(single.out, label), 1e-8 * Figure(single.out, label)) << label;
  }
  // Two processes that both printed would double the number of lines.
  EXPECT_EQ(std::count(split.out.begin(), split.out.end(), '\n'), std::count(single.out.begin(), single.out.end(), '\n'))
      << "only the first process prints";
  // And only the first one says what went wrong.
  const Outcome bad = RunCli("--input " + base + ".missing.npy --flow",
                             "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 " MPIEXEC " -np 2 "
                             "--oversubscribe ");
  EXPECT_NE(bad.status, 0);
  size_t said = 0;
  // Counts the messages by searching on from one character past the last hit. mpiexec may add text
  // of its own to stderr, so only the program's message is counted.
  for (size_t at = bad.err.find("quarvel-cli: --input"); at != std::string::npos;
       at = bad.err.find("quarvel-cli: --input", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << bad.err;
  fs::remove_all(dir);
}

// --threads sets the threads of all the work; the files and the report are
// the same bytes for every count.
TEST(CliThreads, EveryCountGivesTheSameFiles) {
  const fs::path dir = Dir("threads");
  // Each thread count adds five entries in the same order, four maps and then the report. Entry k
  // of the first half therefore belongs with entry k + 5.
  std::vector<std::vector<char>> files;
  for (const int threads : {1, 3}) {
    const std::string base = (dir / ("t" + std::to_string(threads))).string();
    const Outcome o = RunCli("--threads " + std::to_string(threads) + " --method vesk --resolution 256 --flow " +
                             "--closure 0,5 --output " + base + " --format m2d --report " + base + ".json");
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* suffix : {".aperture.m2d", ".flow-x.m2d", ".pressure-y.m2d", ".closure-5.aperture.m2d"})
      files.push_back(quarvel::testing::ReadAll(base + suffix));
    std::ifstream report(base + ".json");
    // Parsed and dumped again, so the comparison is of the report's content and not of its layout.
    nlohmann::json j = nlohmann::json::parse(report);
    files.push_back(std::vector<char>());
    const std::string text = j.dump();
    files.back().assign(text.begin(), text.end());
  }
  const size_t half = files.size() / 2;
  for (size_t k = 0; k < half; ++k) EXPECT_EQ(files[k], files[k + half]) << "file " << k;
  EXPECT_EQ(RunCli("--threads 0").status, 2);
  fs::remove_all(dir);
}

// Two outputs on one file, or an output on the input, are refused before
// anything is written, naming the option; distinct stresses get distinct
// files.
TEST(CliTargets, ClashesAreRefusedAndNamesAreDistinct) {
  const fs::path dir = Dir("targets");
  const std::string base = (dir / "s").string();
  ASSERT_EQ(RunCli("--output " + base + " --format npy --resolution 64").status, 0);
  const std::string scan = base + ".aperture.npy";
  // A copy of the input as it was, compared after each refused run: an exit code of 2 would be
  // little use if the file had already been overwritten.
  const std::vector<char> before = quarvel::testing::ReadAll(scan);
  struct Case {
    std::string arguments;
    std::string mentions;
  };
  // The second case spells the same file with "/./", so comparing path strings is not enough. In
  // the third and fourth the clash is with a name the program forms itself, s.aperture.npy from
  // the prefix s.
  const Case cases[] = {
      {"--input " + scan + " --report " + scan, "--report"},
      {"--input " + scan + " --report " + dir.string() + "/./s.aperture.npy", "--report"},
      {"--output " + base + " --format npy --report " + scan, "--report"},
      {"--input " + scan + " --output " + base + " --format npy", "--output"},
      {"--input ''", "--input"},
      {"--closure 3,3", "given twice"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunCli(c.arguments);
    EXPECT_EQ(o.status, 2) << c.arguments << "\n" << o.err;
    EXPECT_NE(o.err.find(c.mentions), std::string::npos) << c.arguments << "\n" << o.err;
    EXPECT_EQ(quarvel::testing::ReadAll(scan), before) << c.arguments << " touched the input";
  }
  // The last two stresses differ only in the eleventh decimal; at ten significant digits both
  // would be written as 1 and share one file name. The -0 must appear as plain 0, in the names and
  // in the lines.
  const Outcome close = RunCli("--input " + scan + " --closure -0,1.00000000001,1.00000000002 --output " + base +
                               "-c --format m2d --physical-size 100");
  ASSERT_EQ(close.status, 0) << close.err;
  for (const char* name : {"s-c.closure-0.aperture.m2d", "s-c.closure-1.00000000001.aperture.m2d",
                           "s-c.closure-1.00000000002.aperture.m2d"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(close.out.find("-0"), std::string::npos) << close.out;
  fs::remove_all(dir);
}

// Anything but a regular file is refused at once: a FIFO would block the
// open for reading until a writer came.
TEST(CliInput, AFifoIsRefusedWithoutWaiting) {
  const fs::path dir = Dir("fifo");
  const std::string fifo = (dir / "map.npy").string();
  // The name ends in .npy as it should and nobody ever writes to the pipe, so the kind of file is
  // the one thing wrong.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A hang fails, not waits.
  const Outcome o =
      RunCli("--input " + fifo + " --flow", "timeout " + std::to_string(quarvel::testing::TimeoutMs() / 1000));
  // timeout ends with 124 when it has to stop a command, so a 2 means the program itself refused
  // in time.
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("not a regular file"), std::string::npos) << o.err;
  fs::remove_all(dir);
}

// A solve that cannot have its memory says so, naming the option, the step
// and the size, exits 2 and leaves no MPI session folder behind. The
// sanitizers reserve far more address space than any such limit allows.
TEST(CliMemory, AFlowThatCannotFitIsRefusedCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#else
  const fs::path dir = Dir("memory");
  // TMPDIR points here for this run, so whatever the MPI library creates lands in a folder of its
  // own, where a leftover is seen.
  const fs::path temp = dir / "tmp";
  fs::create_directories(temp);
  // Apertures from 0.1 to 0.2 mm with no closed cell, so the whole grid takes part in the solve.
  // The map itself is small, 2048 x 2048 x 8 bytes or about 34 MB.
  WriteNpyFile(dir / "big.npy", Filled(2048, 2048, [](int r, int c) { return 0.1 + 0.01 * ((r * 7 + c * 3) % 11); }));
  // The map and the program fit in a gigabyte of address space; the solve
  // needs more than twice that.
  const Outcome o = RunCli("--input " + (dir / "big.npy").string() + " --flow",
                           "ulimit -v 1000000; TMPDIR=" + temp.string());
  // ulimit -v counts in units of 1024 bytes, so the limit is about 1.02e9 bytes. A crash or an
  // abort on a failed allocation would give another status than 2.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find("--flow: not enough memory for the flow of a 2048 x 2048 map"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::is_empty(temp)) << "the session folder stayed";
  fs::remove_all(dir);
#endif
}

// Apertures near the largest double: their mean is a number, and flow says
// which apertures it can solve instead of printing infinities.
TEST(CliInput, ExtremeApertures) {
  const fs::path dir = Dir("extreme");
  // The largest double is about 1.798e308, so adding just two of these cells overflows. The mean
  // has to be formed without ever holding the plain sum.
  WriteNpyFile(dir / "near.npy", Filled(8, 8, [](int, int) { return 1.7e308; }));
  // 1e150 is far from the limit as a number, but the cubic law needs its cube, 1e450, which no
  // double can hold.
  WriteNpyFile(dir / "huge.npy", Filled(8, 8, [](int, int) { return 1e150; }));
  const Outcome mean = RunCli("--input " + (dir / "near.npy").string());
  EXPECT_EQ(mean.status, 0) << mean.err;
  EXPECT_EQ(Figure(mean.out, "mean aperture"), 1.7e308);
  const Outcome flow = RunCli("--input " + (dir / "huge.npy").string() + " --flow");
  EXPECT_EQ(flow.status, 2);
  EXPECT_NE(flow.err.find("--flow: the largest aperture is 1e+150 mm"), std::string::npos) << flow.err;
  EXPECT_EQ(flow.out.find("inf"), std::string::npos) << flow.out;
  fs::remove_all(dir);
}

// Every map goes into a .gsf in its own SI unit, said in the header:
// pressures in pascals, flows in cubic metres, pure numbers without a unit.
TEST(CliFlow, GsfMapsCarryTheirOwnUnits) {
  const fs::path dir = Dir("gsf");
  const std::string base = (dir / "u").string();
  const Outcome o = RunCli("--resolution 64 --flow --closure 5 --output " + base + " --format gsf,m2d");
  ASSERT_EQ(o.status, 0) << o.err;
  auto header = [&](const std::string& name) {
    const std::vector<char> bytes = quarvel::testing::ReadAll(base + name);
    // The text header ends at the first zero byte, where the padding before the binary values
    // begins.
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\0'));
  };
  // The .m2d holds the program's own units, and the factor turns them into the unit of the .gsf:
  // mm to m is 1e-3, MPa to Pa 1e6, mm^3 to m^3 1e-9. A pressure relative to the inlet has no unit
  // and stays as it is.
  struct Case {
    const char* name;
    const char* units;  // the ZUnits line, or none
    double factor;      // file value per .m2d value
  };
  for (const Case c : {Case{".aperture.gsf", "ZUnits = m\n", 1e-3}, Case{".closure-5.pressure.gsf", "ZUnits = Pa\n", 1e6},
                       Case{".flow-x.gsf", "ZUnits = m^3\n", 1e-9}, Case{".pressure-y.gsf", nullptr, 1.0}}) {
    SCOPED_TRACE(c.name);
    const std::string text = header(c.name);
    if (c.units)
      EXPECT_NE(text.find(c.units), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("ZUnits"), std::string::npos) << text;
    // The values, as float32, against the .m2d's doubles.
    const std::vector<char> bytes = quarvel::testing::ReadAll(base + c.name);
    // Between one and four zero bytes bring the header to a multiple of 4. A text of 145 bytes
    // puts the values at 148, and one of 148 bytes puts them at 152, since at least one zero is
    // needed.
    const size_t at = (text.size() / 4 + 1) * 4;
    const std::string m2d = std::string(c.name).replace(std::string(c.name).rfind(".gsf"), 4, ".m2d");
    const Matrix<double> exact = quarvel::testing::ReadMatrixBlock(quarvel::testing::ReadAll(base + m2d));
    // Every 97th of the 4096 cells, 43 in all. 97 shares no factor with the 64 columns, so the
    // samples wander over the columns instead of staying in one.
    for (int i = 0; i < exact.Count(); i += 97) {
      float v;
      // Copied byte by byte, because a char buffer may not be read through a float pointer.
      std::memcpy(&v, bytes.data() + at + 4 * i, 4);
      // Cells without a pressure are NaN in both files, and NaN never passes an equality check, so
      // they are compared apart.
      if (std::isnan(exact.Data()[i]))
        EXPECT_TRUE(std::isnan(v)) << i;
      else
        EXPECT_FLOAT_EQ(v, static_cast<float>(exact.Data()[i] * c.factor)) << i;
    }
  }
  fs::remove_all(dir);
}

// An ensemble too long to finish takes memory for the realisations in
// flight only, and stops at SIGTERM like any run.
TEST(CliEnsemble, AnEndlessEnsembleRunsInLittleMemoryAndStops) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer's shadow memory";
#else
  const fs::path dir = Dir("endless");
  const std::string base = (dir / "e").string();
  // exec replaces the shell by the program, which keeps the shell's process id and its memory
  // limit. Without it the signal below would reach the shell. 2147483647 is the largest signed
  // 32-bit integer.
  const std::string command = "ulimit -v 1000000; exec " + std::string(QUARVEL_CLI) +
                              " --quiet --realisations 2147483647 --resolution 64 --summary " + base +
                              ".csv --output " + base + " --format m2d";
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The first realisation's files mean the ensemble is under way.
  const fs::path first = base + "-0000000001.aperture.m2d";
  int status = 0;
  bool started = false;
  // Looks every 10 ms, at most 6000 times, so it gives up after about a minute.
  for (int k = 0; k < 6000 && !started; ++k) {
    started = fs::exists(first);
    if (!started) {
      // With WNOHANG waitpid returns 0 while the child still runs. Should it die early, the test
      // fails at once instead of looking for a file that will not come.
      ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "it ended before its first realisation";
      usleep(10000);
    }
  }
  ASSERT_TRUE(started);
  kill(child, SIGTERM);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit code 130 as for a single run: the signal is caught and the program leaves in order.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(fs::exists(base + ".csv")) << "no summary of an ensemble cut short";
  // More jobs than threads can be had run on the threads there are.
  const Outcome many = RunCli("--realisations 6 --jobs 64 --resolution 64 --summary " + base + ".csv",
                              "ulimit -v 1000000;");
  // 64 jobs for six realisations under the same memory limit, which also bounds how many thread
  // stacks fit. Too few threads must slow the run, not fail it.
  EXPECT_EQ(many.status, 0) << many.err;
  fs::remove_all(dir);
#endif
}

// A rectangular, non-periodic fracture through every step and format: the
// files hold its shape, read back to the same figures, and the report says
// what it is.
TEST(CliRectangle, EveryStepAndFormatTakesIt) {
  const fs::path dir = Dir("rectangle");
  const std::string base = (dir / "r").string();
  // Unequal sides are the point of this run: with 128 rows and 512 columns a swap of the two shows
  // in the shapes below, which a square map would hide.
  const Outcome o = RunCli("--rows 128 --columns 512 --non-periodic --seed1 3 --flow --closure 0,5 --output " + base +
                           " --format frc,frt,fre,xyz,m2d,bmp,npy,vti,gsf,stl,voxels --report " + base + ".json");
  ASSERT_EQ(o.status, 0) << o.err;
  std::ifstream in(base + ".json");
  const nlohmann::json report = nlohmann::json::parse(in);
  const nlohmann::json& p = report["parameters"];
  EXPECT_EQ(p["rows"], 128);
  EXPECT_EQ(p["columns"], 512);
  EXPECT_EQ(p["length_x_mm"], 100.0);
  // The cells are square: 512 columns over 100 mm make them 0.1953 mm wide, and 128 rows of that
  // height are 25 mm.
  EXPECT_EQ(p["length_y_mm"], 25.0);
  EXPECT_EQ(p["periodic"], false);
  EXPECT_EQ(report["grid"]["hann_window"], true) << "walls that do not repeat";
  EXPECT_EQ(report["closure"].size(), 2u);

  for (const char* name : {".aperture.npy", ".top.npy", ".flow-x.npy", ".aperture.gsf", ".closure-5.aperture.m2d"}) {
    LoadedFracture loaded;
    // An empty string means success, as for the other readers and writers here; otherwise it holds
    // the message. The size 100 is passed in for formats that store none.
    ASSERT_EQ(ReadFracture(base + name, 100.0, loaded), "") << name;
    EXPECT_EQ(loaded.aperture.Rows(), 128) << name;
    EXPECT_EQ(loaded.aperture.Columns(), 512) << name;
  }
  // Read back, the .frc and the aperture alone give the same figures.
  const Outcome frc = RunCli("--input " + base + ".frc --flow --report -");
  ASSERT_EQ(frc.status, 0) << frc.err;
  EXPECT_EQ(nlohmann::json::parse(frc.out)["parameters"]["rows"], 128);
  const Outcome npy = RunCli("--input " + base + ".aperture.npy --flow");
  ASSERT_EQ(npy.status, 0) << npy.err;
  for (const char* figure : {"mean aperture", "hydraulic aperture x", "hydraulic aperture y"}) {
    // With the report on stdout the lines of the .frc run move to stderr, so its figures are
    // looked up there and those of the .npy run on stdout.
    EXPECT_EQ(Figure(frc.err, figure), Figure(o.out, figure)) << figure;
    EXPECT_EQ(Figure(npy.out, figure), Figure(o.out, figure)) << figure;
  }

  struct Bad {
    std::string arguments;
    std::string mentions;
  };
  // Rows and columns must come as a pair, and not together with --resolution, which sets both. The
  // last two pairs each have one side that is refused, and the message must name that side and not
  // the other.
  for (const Bad& b : {Bad{"--rows 128", "--rows"}, Bad{"--columns 128", "--columns"},
                       Bad{"--resolution 64 --rows 64 --columns 128", "--resolution"},
                       Bad{"--rows 100 --columns 64", "--rows"}, Bad{"--rows 64 --columns 16384", "--columns"}}) {
    const Outcome refused = RunCli(b.arguments);
    EXPECT_EQ(refused.status, 2) << b.arguments;
    EXPECT_NE(refused.err.find(b.mentions), std::string::npos) << b.arguments << "\n" << refused.err;
  }
  fs::remove_all(dir);
}

// Shear from the command line: a line and a report entry per displacement,
// the sheared maps in the files, whose flow read back is the line's.
TEST(CliShear, LinesReportAndMapsAgree) {
  const fs::path dir = Dir("shear");
  const std::string base = (dir / "s").string();
  // Closure is asked for together with shear, so the stresses are applied anew to the sheared
  // walls at each displacement.
  const Outcome o = RunCli("--resolution 128 --seed1 8 --shear 0,1.5 --shear-direction y --closure 0,5 --output " +
                           base + " --format npy --report " + base + ".json");
  ASSERT_EQ(o.status, 0) << o.err;
  // Fits the line for 1.5 mm only. Groups 1 to 5 are dilation, mean aperture, contact fraction and
  // the hydraulic apertures in x and y; the dilation may carry a minus sign.
  const std::regex line(R"(shear at 1\.5 mm: dilation ([-0-9.e]+) mm, mean aperture ([0-9.e-]+) mm, contact fraction )"
                        R"(([0-9.e-]+), hydraulic aperture x ([0-9.e-]+) mm, y ([0-9.e-]+) mm)");
  std::smatch m;
  // The matches point into o.out, which therefore has to live as long as m is used; searching in a
  // temporary copy would leave them dangling.
  ASSERT_TRUE(std::regex_search(o.out, m, line)) << o.out;
  EXPECT_NE(o.out.find("shear at 0 mm: dilation 0 mm"), std::string::npos) << o.out;
  // The two leading spaces mark a closure line that belongs to the shear line above it.
  EXPECT_NE(o.out.find("  closed at 5 MPa: "), std::string::npos) << o.out;

  std::ifstream in(base + ".json");
  const nlohmann::json report = nlohmann::json::parse(in);
  ASSERT_EQ(report["shear"].size(), 2u);
  const nlohmann::json& step = report["shear"][1];
  EXPECT_EQ(step["displacement_mm"], 1.5);
  // The report gives the direction as an angle from x, so y is 90.
  EXPECT_EQ(step["direction_degrees"], 90.0);
  EXPECT_EQ(step["closure"].size(), 2u);
  EXPECT_NEAR(step["dilation_mm"].get<double>(), std::stod(m[1]), 1e-9);
  EXPECT_NEAR(step["hydraulic_aperture_y_mm"].get<double>(), std::stod(m[5]), 1e-9);

  // The saved map is solved again as if it came from elsewhere. Equal figures show that the file
  // holds the very aperture the shear line was worked out from.
  const Outcome again = RunCli("--input " + base + ".shear-1.5.aperture.npy --flow");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Figure(again.out, "hydraulic aperture x"), std::stod(m[4]));
  EXPECT_EQ(Figure(again.out, "hydraulic aperture y"), std::stod(m[5]));
  EXPECT_FALSE(fs::exists(base + ".shear-0.aperture.npy.tmp"));

  struct Bad {
    std::string arguments;
    std::string mentions;
  };
  // Displacements follow the rules of the stresses: not negative, ascending, none twice. A shift
  // of 100 mm is as long as the default map, and walls that do not repeat then have nothing left
  // facing each other.
  for (const Bad& b : {Bad{"--shear -1", "--shear: displacement -1 mm"}, Bad{"--shear 2,1", "ascending"},
                       Bad{"--shear 1,1", "given twice"}, Bad{"--shear 1 --shear-direction z", "--shear-direction"},
                       Bad{"--shear-direction y", "needs --shear"},
                       Bad{"--input " + base + ".aperture.npy --shear 1", "--shear: shear needs both walls"},
                       Bad{"--non-periodic --shear 100", "--shear: displacement 100 mm"}}) {
    const Outcome refused = RunCli(b.arguments);
    EXPECT_EQ(refused.status, 2) << b.arguments;
    EXPECT_NE(refused.err.find(b.mentions), std::string::npos) << b.arguments << "\n" << refused.err;
  }
  fs::remove_all(dir);
}
