// The Python module: the command line's generator and the capabilities over
// it, with NumPy arrays for the maps.
#include <deque>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Capabilities.h"
#include "flow/Flow.h"
#include "Convert.h"
#include "FractureApi.h"
#include "Session.h"
#include "Sweep.h"

namespace py = pybind11;
using namespace quarvel::python;

namespace {

// Becomes quarvel.__doc__. In a raw string, line breaks and quotes reach help() as typed. The
// promises on threads, progress and Ctrl-C are made here for all the long functions, so a new one
// has to keep them too.
const char* const kModuleDoc = R"doc(Synthetic rough-walled rock fractures: two fractal walls and the aperture
between them, reproducible bit for bit from their seeds.

    import quarvel
    f = quarvel.generate(method="vesk", resolution=256, seed1=1, seed2=2)
    f.aperture            # NumPy array, mm
    f.save("runs/f1", ["frc", "m2d"])
    quarvel.flow(f)["hydraulic_aperture_x_mm"]

Lengths are in mm, stresses in MPa, Young's modulus in GPa. Long work
(generate, analyse, flow, closure, save) releases the GIL and stops at
Ctrl-C (KeyboardInterrupt) without leaving half-written files. Each takes
threads= (0: all cores; the results do not depend on it) and progress=, a
callable given the fraction done (0 .. 1) a few times a second; an
exception it raises stops the work and is raised by the call.
)doc";

// The promise that the arrays outlive the Fracture rests on the top, bottom and aperture getters
// below, which pass f.result to ViewOf as owner. An array built without that owner would point
// into freed storage once the Fracture is collected.
const char* const kFractureDoc = R"doc(A fracture: the top wall, the bottom wall and the aperture between them.

Made by quarvel.generate() or quarvel.load(); never changed afterwards.
The arrays are read-only views of the fracture's own storage (no copy) and
stay valid after the Fracture itself is gone.
)doc";

// The limits quoted here are enforced in FractureApi.cpp: 64 to 8192 by the side check in
// Generate, and 0 .. 2147483647 by Seed. Change them together. The sample message has the form
// keyword, colon, text; its "std_dev" comes from the kNumberArguments table, which must use the
// same keywords as the py::arg list below.
const char* const kGenerateDoc = R"doc(Generates a fracture: two fractal walls made by spectral synthesis, tied
together by the chosen method, scaled to the standard deviation, brought
into contact, and the aperture between them.

The same arguments give the same arrays, bit for bit, as quarvel-cli's
.m2d files, whatever the thread count.

Args:
    method: "brown" (walls identical below the mismatch wave number,
        independent above), "kestle" or "vesk".
    resolution: grid points per side, a power of two from 64 to 8192
        (None: 64, or rows x columns when those are given).
    generator: "park-miller", "bays-durham" or "lecuyer".
    seed1: seed of the top wall's generator, 0 .. 2147483647.
    seed2: seed of the bottom wall's generator, 0 .. 2147483647.
    physical_size: length of the sample along x (the columns), mm; cells
        are square, so the length along y is physical_size * rows / columns.
    mismatch_length: mismatch length, mm.
    transition_length: transition length, mm (vesk only).
    std_dev: standard deviation of the heights, mm.
    anisotropy: anisotropy factor (divides the column wave number).
    fractal_dimension: fractal dimension D (Hurst exponent 3 - D).
    max_matching: max matching fraction (kestle, vesk).
    min_matching: min matching fraction (vesk).
    threads: threads for the synthesis, 0 = all cores.
    progress: None, or a callable given the fraction of the run done.
    rows, columns: grid points along y and x, each a power of two from 64
        to 8192, given together instead of resolution.
    periodic: False for walls that do not repeat at their edges: cut from
        walls twice as long each way with the same cell edge, as a sample
        is cut from a larger fracture.

Returns:
    Fracture

Raises:
    ValueError: an argument is out of range, or the run gives walls that are
        not sound; the message starts with the argument at fault
        ("std_dev: Standard deviation 0 must be positive.").
    TypeError: an argument of the wrong type.
    KeyboardInterrupt: Ctrl-C; the run is cancelled.
)doc";

// The two errors come from different steps of Load. physical_size is checked before the file is
// opened, so a value of 0 is refused even for an .frc that records its own size; whatever
// ReadFracture reports afterwards becomes the OSError. top and bottom are None because ViewOf
// gives None for an empty matrix.
const char* const kLoadDoc = R"doc(Reads a fracture or an aperture map, chosen by the file's extension:

    .frc  a complete fracture (parameters, both walls, aperture);
    .m2d  one matrix block, taken as the aperture in mm;
    .npy  a 2-D NumPy array, taken as the aperture in mm;
    .gsf  a Gwyddion Simple Field in metres, taken as the aperture.

Args:
    path: str, bytes or os.PathLike.
    physical_size: edge of the map along its columns, mm, for files that do
        not record one (all but .frc, and a .gsf without XReal).

Returns:
    Fracture; top and bottom are None when the file holds only an aperture,
    and its parameters then hold only what describes that aperture.

Raises:
    OSError: the file cannot be read or is malformed; the message names it.
    ValueError: physical_size is not a finite number > 0.
)doc";

// The format names must match the rows of kFormats in FractureApi.cpp, where the text is looked up
// exactly: capitals, or a space after a comma, are refused. The walls rule is applied by Save
// before writing, through FormatNeedsWalls, so the refused formats named here have to follow that
// function.
const char* const kSaveDoc = R"doc(Writes the fracture in one or more formats, the files named from `path`
(its extension replaced per format), as quarvel-cli --output/--format do:

    frc  PATH.frc, the complete fracture
    frt  PATH.top.frt, .bottom.frt, .aperture.frt, ASCII grid tables
    fre  PATH.fre, ASCII "row col top bottom aperture" lines
    xyz  PATH.top.xyz, ..., ASCII "row col value" lines
    m2d  PATH.top.m2d, ..., binary matrix blocks
    bmp  PATH.top.bmp, ..., 32-bit pictures in eleven grey bands
    npy  PATH.top.npy, ..., NumPy arrays
    vti  PATH.vti, a VTK image with the three maps
    gsf  PATH.top.gsf, ..., Gwyddion Simple Fields
    stl  PATH.top.stl, PATH.bottom.stl, each wall as a closed solid
         (binary STL, mm) with a flat base base_thickness beyond it
    voxels  PATH.voxels.vti, the void as voxels (UInt8 "void", 1 open)

For a fracture with only an aperture, only the aperture's files are
written, and frc, fre, stl and voxels are refused. The files of one call replace their
targets together or not at all.

Args:
    path: str, bytes or os.PathLike; its last part must name a file.
    formats: a format name, names separated by commas ("frc,m2d"), or a
        list of names.
    threads: threads for the writing, 0 = all cores; the bytes are the same.
    base_thickness: for stl, mm from the bottom wall's lowest point (the
        top wall's highest) to its solid's flat base.
    voxel_size: for voxels, the voxels' height in mm; None = the cell edge.
    progress: None, or a callable, called as the files are written.

Returns:
    list of str: the files written.

Raises:
    OSError: a file cannot be written; the message names it. No file of
        the call was replaced.
    ValueError: an unknown format, a path that names no file, frc, fre,
        stl or voxels for a fracture with only an aperture, a thickness or
        voxel size that is not positive, or more voxels than 2**31.
    KeyboardInterrupt: Ctrl-C before the first file was replaced; then
        none was.
)doc";

// The errors have separate sources: missing walls are found by Voxelise itself, a size that is not
// positive by SolidsFrom, and an engine refusal arrives as std::invalid_argument and is raised
// under the name voxel_size. MemoryError is pybind11's translation of std::bad_alloc.
const char* const kVoxeliseDoc = R"doc(The void between the walls as voxels, as save(..., "voxels") writes them.

Voxel columns stand on the map's cells; layers of height voxel_size run up
from the bottom wall's lowest point until the top wall's highest is covered.
Voxel k of cell (i, j) is open (1) exactly when its centre lies strictly
between the bottom and top heights of that cell; rock is 0.

Args:
    fracture: a Fracture with both walls.
    voxel_size: the layers' height in mm; None = the cell edge.

Returns:
    numpy.ndarray of uint8, shape (layers, rows, columns).

Raises:
    ValueError: a fracture with only an aperture, a voxel size that is not
        positive, or more voxels than 2**31.
    MemoryError: the voxels do not fit in memory.
)doc";

// The rock parameters are converted even when stresses is None, so a young_modulus of the wrong
// type is an error with or without closure.
const char* const kShearDoc = R"doc(Slides the top wall over the bottom one, as quarvel-cli --shear does.

For each displacement the top wall moves along the direction (its new
height at a point is the old one at that point minus the displacement), is
brought back into contact without load (smallest aperture 0), and the flow
of the sheared map is solved along x and y. Periodic walls roll exactly by
whole cells and are shifted in Fourier space otherwise; walls that do not
repeat keep only where they overlap (sub-cell shifts interpolated linearly),
so their maps shrink. With stresses, every sheared map is closed under each.

Args:
    fracture: a Fracture with both walls.
    displacements: mm, ascending, >= 0.
    direction: "x", "y" or an angle in degrees from x towards y.
    stresses: None, or normal stresses in MPa (ascending, >= 0).
    young_modulus, poisson_ratio, hardness: the rock, as for closure().
    threads: 0 = all cores; the results do not depend on it.
    progress: None, or a callable given the fraction done.

Returns:
    dict: direction_degrees; per displacement (NumPy arrays)
    displacement_mm, dilation_mm (mean aperture minus the unsheared one),
    mean_aperture_mm, contact_fraction, hydraulic_aperture_x_mm,
    hydraulic_aperture_y_mm; aperture_mm, a list of the sheared maps;
    closure, None or a list with a dict per displacement (as closure()
    gives, the loaded maps under aperture_mm).

Raises:
    ValueError: a displacement or direction out of range, a fracture
        without walls, a displacement that leaves walls that do not repeat
        without overlap; the message names the argument.
    KeyboardInterrupt: Ctrl-C; the work is cancelled.
)doc";

// hann_window is described as off by default, and the binding's default is None, handed on as an
// empty optional: a caller who left it out can be told from one who passed False.
const char* const kAnalyseDoc = R"doc(Analyses a fracture: statistics, power spectra, fractal dimensions,
correlation lengths and the matching of the walls, for each of top, bottom
and aperture that the fracture has; with flow and closure, the report
quarvel-cli --report writes with --flow and --closure.

Args:
    fracture: Fracture.
    hann_window: multiply by a Hann window before the transforms (the
        command line's --hann-window). Off by default, as on the command
        line and in the window: generated walls are periodic; turn it on
        for measured maps, which are not.
    flow: add the flow through the aperture (see flow()) under "flow".
    closure: stresses, MPa, ascending, >= 0: add the closure at each (see
        closure()) under "closure", and the rock under
        "closure_parameters".
    young_modulus: Young's modulus of the rock for closure, GPa.
    poisson_ratio: Poisson's ratio of the rock for closure.
    threads: threads for all the work, 0 = all cores.
    progress: None, or a callable given the fraction done.
    hardness: None (purely elastic), or the hardness of the rock for
        closure, GPa, > 0 and above every stress (see closure()).

Returns:
    dict: the JSON report as quarvel-cli writes it: grid, top, bottom,
    aperture, spectrum, profile_spectrum_x, profile_spectrum_y, matching,
    and parameters (the fracture's inputs and statistics: physical_size_mm,
    rows, columns, mean_aperture_mm, source "generated" or "file", and for
    a generated fracture method, generator, seeds and the other inputs;
    for a loaded one input_file); flow, closure and closure_parameters when
    asked for. Lengths in mm; a value that could not be computed is None,
    with its reason under "<key>_reason".

Raises:
    ValueError: closure, young_modulus, poisson_ratio, hardness or threads
        out of range, named in the message.
    KeyboardInterrupt: Ctrl-C; the analysis is cancelled.
)doc";

const char* const kTransportDoc = R"doc(Particles carried through the fracture by its local cubic-law flow
(Pollock's semi-analytic tracking, cell by cell, no time step), with
optional molecular diffusion as a random walk; the flow is solved first.

Args:
    aperture: a Fracture (its aperture) or a 2-D array of apertures, mm.
    particles: per direction, entering on the inlet face.
    direction: "x" (left to right), "y" (top to bottom) or "both".
    injection: "flux" (in proportion to the inflow) or "uniform" (evenly
        over the open inlet).
    diffusion: molecular diffusion coefficient, m^2/s (0: advection only).
    paths: how many particles' paths to return (spread over the indices).
    physical_size: edge of the map along its columns, mm; by default the
        fracture's, or 100 for an array.
    pressure_drop: across the map, Pa; viscosity: Pa s.
    seed1, seed2: the particles' random streams for an array (a generated
        Fracture uses its own seeds), as quarvel-cli's --seed1/--seed2.
    threads: 0 = all cores; every count gives the same bits.
    progress: None, or a callable given the fraction done.

Returns:
    dict with "x" and "y" (None when not asked), each the report's
    "transport" figures (particles, injection, diffusion_m2_per_s, arrived,
    lost, first_arrival_s, mean_arrival_s, arrival_variance_s2,
    arrival_quantiles_s, mean_velocity_m_per_s, dispersivity_m,
    tortuosity, channelling, breakthrough {fraction, time_s}) and the
    arrays start_position_mm, arrival_time_s, path_length_mm (NaN for a
    lost particle) and paths, a list of {particle, points_mm (k x 2: x, y)};
    and "flow" with the hydraulic apertures.

Raises:
    ValueError naming the argument; KeyboardInterrupt: Ctrl-C, the
    tracking is cancelled.
)doc";

// The letter d in the keys stands for x or y. A worked reading of the formulas: h = 0.1 mm is 1e-4
// m, so the permeability h^2/12 is 8.3e-10 m^2 and the intrinsic transmissivity h^3/12 is 8.3e-14
// m^3. The aperture is in mm and these are in m, which a change to the units must respect.
const char* const kFlowDoc = R"doc(Steady single-phase flow through the aperture map by the local cubic law:
unit pressure drop across the map, no flow across its sides, cells with an
aperture <= 0 closed.

Args:
    aperture: a Fracture (its aperture) or a 2-D array of apertures, mm,
        at least 2 x 2, all finite.
    physical_size: edge of the map along its columns, mm; by default the
        fracture's, or 100 for an array.
    compute_x: solve for flow along the rows (left to right).
    compute_y: solve for flow along the columns (top to bottom).
    tolerance: relative residual the solve must reach, in (0, 1).
    keep_cell_flow: return the flow-rate maps.
    keep_pressure: return the pressure maps.
    keep_face_flow: return the flow through every face.
    threads: threads for the passes over the map, 0 = all cores; every
        count gives the same bits.
    progress: None, or a callable given the fraction done.
    pressure_drop: across the map, Pa, for flow_rate_d_m3_per_s.
    tensor: also the 2 x 2 transmissivity tensor, the map repeated in x
        and y (a unit mean pressure gradient along x, then y). Only for maps
        that repeat at their edges: a generated periodic Fracture, or an
        array or loaded map with periodic=True.
    periodic: with tensor, state that an array's (or loaded) map repeats.
    viscosity: of the fluid, Pa s (default water at 20 C).
    fluid_density: kg/m^3, for the transmissivity and hydraulic
        conductivity (default water at 20 C).

Returns:
    dict with, per direction d in "x" and "y" (None when not computed or
    not kept): hydraulic_aperture_d_mm (h), permeability_d_m2 (h^2/12),
    intrinsic_transmissivity_d_m3 (h^3/12), transmissivity_d_m2_per_s
    (rho g h^3 / (12 mu)), hydraulic_conductivity_d_m_per_s
    (rho g h^2 / (12 mu)), flow_rate_d_m3_per_s (under pressure_drop),
    total_flow_d, iterations_d, relative_residual_d,
    solver_d; cell_flow_d, the magnitude of the mean of each cell's face
    flows (rows x columns); pressure_d, the pressure in each cell
    (rows x columns; 1 at the inlet face, 0 at the outlet face; NaN where
    no flow passes: closed cells and cells joined to neither end); and
    face_flow_d, a dict of two arrays: "x", the flow through the faces
    between columns (rows x (columns + 1); column c is the face left of
    cell column c, positive to the right) and "y", through the faces
    between rows ((rows + 1) x columns; positive downwards). The flows in
    and out of every cell that passes flow sum to zero. Flows are in
    mm^3 per unit of pressure drop over viscosity, as total_flow_d.
    Also arithmetic_mean_mm, geometric_mean_mm, harmonic_mean_mm (of the
    open cells; NaN when all are closed), contact_fraction, fluid, and
    tensor: None, or with tensor=True the transmissivity tensor of the map
    repeated in x and y as the report's "tensor" (xx_m3, xy_m3, yy_m3,
    major_m3, minor_m3, angle_degrees, hydraulic_aperture_*_mm, ...).

Raises:
    ValueError: an argument out of range, named in the message.
    RuntimeError: the solve did not reach the tolerance.
    KeyboardInterrupt: Ctrl-C; the solve is cancelled.
)doc";

// Stresses are in MPa, but young_modulus and hardness are in GPa. The rule that hardness lies
// above every stress therefore compares across a factor of 1000: hardness=0.05 is 50 MPa and
// allows a stress of 40 but not 60.
const char* const kClosureDoc = R"doc(Closure of the fracture under normal stress: both walls elastic
half-spaces of one rock pressed together. At stress 0 the walls just touch
(the map is moved so that its minimum is 0); each stress starts from the
solution of the one before.

Args:
    aperture: a Fracture (its aperture) or a 2-D array of apertures, mm.
    stresses: mean normal stresses, MPa, ascending, >= 0.
    young_modulus: Young's modulus of the rock, GPa.
    poisson_ratio: Poisson's ratio, in (-1, 0.5).
    physical_size: edge of the map along its columns, mm; by default the
        fracture's, or 100 for an array.
    tolerance: relative error of the contact solution, in (0, 1).
    max_iterations: solver iterations allowed per stress.
    compute_flow: compute the hydraulic apertures of each loaded map.
    keep_maps: return the loaded aperture and pressure maps.
    threads: threads for all the work, 0 = all cores.
    progress: None, or a callable given the fraction done.
    hardness: None (purely elastic), or the hardness of the rock, GPa,
        finite, > 0 and above every stress (1 GPa = 1000 MPa): the contact
        pressure is capped there and cells at the cap yield
        (elastic-perfectly plastic), in contact whatever their overlap.

Returns:
    dict of arrays with one value per stress: stress_mpa,
    contact_fraction, mean_aperture_mm, normal_closure_mm,
    plastic_fraction (cells at the hardness / all cells; 0 without one),
    hydraulic_aperture_x_mm, hydraulic_aperture_y_mm (NaN unless
    compute_flow), iterations, relative_error; and aperture_mm and
    pressure_mpa, lists of one map per stress (None unless keep_maps).

Raises:
    ValueError: an argument out of range, named in the message.
    RuntimeError: the solver did not converge within max_iterations.
    KeyboardInterrupt: Ctrl-C; the solve is cancelled.
)doc";

// The returned pair goes straight back into generate(), whose Seed check accepts 0 .. 2147483647,
// a range that contains the 1 .. 2147483646 promised here. SeedsOf refuses realisation 0 with a
// ValueError.
const char* const kSeedsDoc = R"doc(The seeds of realisation number `realisation` (1, 2, ...) of an ensemble
started from (seed1, seed2): generate(seed1=s1, seed2=s2) with the returned
pair remakes that realisation alone, so a batch can be split over machines.

Returns:
    (seed1, seed2), each in 1 .. 2147483646.
)doc";

}  // namespace

// Runs at import, with the GIL held. The name quarvel has to match the file name of the built
// module, or Python finds no init function in it. Fracture is registered before the functions that
// take or return it, so that pybind11 writes their signatures in help() with the Python name and
// not the C++ one.
PYBIND11_MODULE(quarvel, m) {
  // Every map is an array: without NumPy, fail at import, not at the first map,
  // and say why (an interpreter other than the one the module was built for).
  try {
    // The imported module is thrown away: what counts is that the import works. Python keeps it in
    // its module cache, so later imports are cheap.
    py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    // pybind11 has already taken the caught error out of Python's error state, so these calls into
    // Python can run inside the handler. sys is built into the interpreter, so importing it does
    // not depend on what broke NumPy.
    const py::module_ sys = py::module_::import("sys");
    const py::object version = sys.attr("version_info");
    const std::string running = std::string(py::str(sys.attr("executable"))) + " (Python " +
                                std::string(py::str("{}.{}.{}").format(version[py::int_(0)], version[py::int_(1)],
                                                                       version[py::int_(2)])) + ")";
    // Two interpreters are named: the running one, found at run time, and the one the module was
    // built for, joined in from macros at compile time. QUARVEL_PYTHON must be a string literal
    // for that joining, and PY_VERSION comes from the Python headers of the build. NumPy's own
    // error type and text stand in the brackets, so the first cause is not lost.
    throw py::import_error("quarvel needs NumPy, which " + running + " cannot import (" +
                           std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value())) +
                           "); the module was built for " QUARVEL_PYTHON " (Python " PY_VERSION ")");
  }
  m.doc() = kModuleDoc;
  m.attr("__version__") = QUARVEL_VERSION;

  // No constructor is bound, so Python code cannot make a Fracture by calling the class, and the
  // properties have no setters. The map getters pass the whole f.result as owner: an array of the
  // top wall keeps the complete FractureResult alive, bottom and aperture included.
  py::class_<Fracture>(m, "Fracture", kFractureDoc)
      .def_property_readonly(
          "top", [](const Fracture& f) { return ViewOf(f.result->topSurface, f.result); },
          "Heights of the top wall, mm, rows x columns (None when the file had only an aperture).")
      .def_property_readonly(
          "bottom", [](const Fracture& f) { return ViewOf(f.result->bottomSurface, f.result); },
          "Heights of the bottom wall, mm (None when the file had only an aperture).")
      .def_property_readonly(
          "aperture", [](const Fracture& f) { return ViewOf(f.result->aperture, f.result); },
          "Aperture (top - bottom), mm, rows x columns.")
      .def_property_readonly(
          "parameters", [](const Fracture& f) { return ParametersOf(*f.result); },
          "A new dict: the inputs under generate()'s keywords (method, resolution, rows, columns, periodic, "
          "generator, seed1, seed2, "
          "physical_size, ...), and mean_aperture, top_maximum, bottom_minimum (mm). None for what the "
          "source does not record.")
      .def_property_readonly(
          "generated", [](const Fracture& f) { return f.result->Generated(); },
          "True when made by generate(); False when read from a file.")
      .def(
          "save",
          [](const Fracture& fracture, const PathArgument& path, const FormatsArgument& formats,
             const WholeArgument& threads, const RealArgument& baseThickness, const py::object& voxelSize,
             const py::object& progress) {
            // threads and base_thickness are converted here, voxel_size later in SolidsFrom,
            // because its None has a meaning of its own. path and formats also arrive as unchecked
            // objects: Loose accepts whatever it is given, so a wrong type is refused by the
            // checks Save makes, with the argument's name, rather than by pybind11's general
            // signature error.
            return Save(fracture, path, formats, Whole(threads, "threads"), Real(baseThickness, "base_thickness"),
                        voxelSize, progress);
          },
          py::arg("path"), py::arg("formats") = "frc", py::arg("threads") = 0,
           py::arg("base_thickness") = 5.0, py::arg("voxel_size") = py::none(), py::arg("progress") = py::none(),
           kSaveDoc)
      .def("__repr__", &Describe);

  // pybind11 pairs the py::arg entries with the lambda's parameters by position, so the two lists
  // must keep the same order and length. Inserting a keyword before the end would shift the
  // meaning of calls that pass arguments by position. The defaults become Python objects and go
  // through the same conversion as a caller's value.
  m.def(
      "generate",
      [](const std::string& method, const WholeArgument& resolution, const std::string& generator,
         const WholeArgument& seed1, const WholeArgument& seed2, const RealArgument& physicalSize,
         const RealArgument& mismatchLength, const RealArgument& transitionLength, const RealArgument& stdDev,
         const RealArgument& anisotropy, const RealArgument& fractalDimension, const RealArgument& maxMatching,
         const RealArgument& minMatching, const WholeArgument& threads, py::object progress,
         const WholeArgument& rows, const WholeArgument& columns, bool periodic) {
        // Fills GenerateArguments by position, so this list must follow the order of its fields.
        // From physical_size to min_matching there are eight doubles in a row: swapping two still
        // compiles. Braces evaluate from left to right, so of several wrongly typed numbers the
        // leftmost is reported, and type errors come before the range checks in Generate. Each
        // field is set here, so a Python call uses the py::arg defaults, not those of the struct.
        return Generate({method, OptionalWhole(resolution, "resolution"), generator, Whole(seed1, "seed1"),
                         Whole(seed2, "seed2"), Real(physicalSize, "physical_size"),
                         Real(mismatchLength, "mismatch_length"), Real(transitionLength, "transition_length"),
                         Real(stdDev, "std_dev"), Real(anisotropy, "anisotropy"),
                         Real(fractalDimension, "fractal_dimension"), Real(maxMatching, "max_matching"),
                         Real(minMatching, "min_matching"), Whole(threads, "threads"), std::move(progress),
                         OptionalWhole(rows, "rows"), OptionalWhole(columns, "columns"), periodic});
      },
      kGenerateDoc, py::arg("method") = "brown", py::arg("resolution") = py::none(),
      py::arg("generator") = "park-miller", py::arg("seed1") = 79975397, py::arg("seed2") = 737375979,
      py::arg("physical_size") = 100.0, py::arg("mismatch_length") = 15.0, py::arg("transition_length") = 10.0,
      py::arg("std_dev") = 1.0, py::arg("anisotropy") = 1.0, py::arg("fractal_dimension") = 2.1,
      py::arg("max_matching") = 1.0, py::arg("min_matching") = 0.0, py::arg("threads") = 0,
      py::arg("progress") = py::none(), py::arg("rows") = py::none(), py::arg("columns") = py::none(),
      py::arg("periodic") = true);

  // Bound directly, without a lambda: Voxelise takes voxel_size as a plain object and converts it
  // itself, None included. The fracture must be a Fracture; an array is refused by pybind11 with a
  // TypeError before the function runs.
  m.def("voxelise", &Voxelise, kVoxeliseDoc, py::arg("fracture"), py::arg("voxel_size") = py::none());

  // Each capability module is a function of its name; its keywords and
  // their help come from its parameters.
  static std::deque<std::string> docs;  // pybind11 keeps the pointers
  // Defines one Python function per Capability, so a new module needs no line of its own here. If
  // a module took the name of a function bound further down, pybind11 would chain the two as
  // overloads and try this one first.
  for (const quarvel::Capability* module : quarvel::Modules()) {
    // The first parameter serves as the title: its help becomes the opening line, and the loop
    // below starts from the second. front() on an empty list is undefined, so a module has to have
    // at least one parameter.
    std::string doc = std::string(module->Parameters().front().help) + ".\n\naperture: a Fracture or a 2-D array (mm).\n";
    for (const quarvel::ParameterSpec& s : module->Parameters().subspan(1)) {
      // The parts are added as they exist. A parameter with help H, unit mm, range text R and
      // value 5 becomes "key: H (mm), R; default 5.", and one with help alone becomes "key: H.".
      // Choices follow a colon, before the default.
      doc += quarvel::PythonKeyword(s.key) + ": " + std::string(s.help);
      if (!s.unit.empty()) doc += " (" + std::string(s.unit) + ")";
      if (const std::string range = quarvel::RangeText(s); !range.empty()) doc += ", " + range;
      if (!s.choices.empty()) doc += ": " + std::string(s.choices);
      if (!s.value.empty()) doc += "; default " + std::string(s.value);
      doc += ".\n";
    }
    doc += "physical_size: mm along the columns (default: the fracture's, 100 for an array).\n"
           "threads, progress: as for flow().\n\n"
           "Returns the command line's report section as a dict, with the maps as arrays.";
    // The text must be in the deque before docs.back().c_str() is taken. push_back on a deque
    // leaves the existing elements where they are, so earlier pointers stay good; a vector would
    // move its strings when it grows. The deque is static so that the texts outlive this function.
    docs.push_back(std::move(doc));
    // The temporary std::string gives def a null-terminated name and lives until the call ends.
    // The lambda copies the pointer, since the loop variable is gone by the time Python calls the
    // function; the Capability it points to has to live as long as the Python module.
    m.def(
        std::string(module->Name()).c_str(),
        [module](const py::object& aperture, const py::kwargs& keywords) {
          // The keywords arrive as one dict, with no py::arg entries for pybind11 to check the
          // names against, so sorting them out is left to RunModule. aperture is a plain object,
          // so a Fracture and an array both get through.
          return RunModule(*module, aperture, keywords);
        },
        docs.back().c_str(), py::arg("aperture"));
  }
  m.def(
      "load",
      [](const PathArgument& path, const RealArgument& physicalSize) {
        // The number is converted before Load is entered, so a physical_size of the wrong type is
        // reported ahead of a bad path.
        return Load(path, Real(physicalSize, "physical_size"));
      },
      kLoadDoc, py::arg("path"), py::arg("physical_size") = 100.0);

  // The optional bool needs the casters of pybind11/stl.h, which turn None into an empty optional.
  // The fluid defaults are read from a default-made quarvel::Fluid at import, so pressure_drop,
  // viscosity and fluid_density follow the engine's values without numbers repeated here.
  m.def(
      "analyse",
      [](const Fracture& fracture, std::optional<bool> hannWindow, bool flow, const RealsArgument& closure,
         const RealArgument& youngModulus, const RealArgument& poissonRatio, const WholeArgument& threads,
         py::object progress, const RealArgument& hardness, const RealArgument& pressureDrop,
         const RealArgument& viscosity, const RealArgument& fluidDensity) {
        // The options are filled by position, not by topic: hardness comes after progress, away
        // from the other rock values, and the three fluid values come last. Those three are
        // neighbouring doubles, so exchanging two would compile unnoticed.
        return Analyse(fracture, {hannWindow, flow, OptionalReals(closure, "closure"),
                                  Real(youngModulus, "young_modulus"), Real(poissonRatio, "poisson_ratio"),
                                  Whole(threads, "threads"), std::move(progress), OptionalReal(hardness, "hardness"),
                                  Real(pressureDrop, "pressure_drop"), Real(viscosity, "viscosity"),
                                  Real(fluidDensity, "fluid_density")});
      },
      kAnalyseDoc, py::arg("fracture"), py::arg("hann_window") = py::none(), py::arg("flow") = false,
      py::arg("closure") = py::none(), py::arg("young_modulus") = 50.0, py::arg("poisson_ratio") = 0.25,
      py::arg("threads") = 0, py::arg("progress") = py::none(), py::arg("hardness") = py::none(),
      py::arg("pressure_drop") = quarvel::Fluid{}.pressureDrop, py::arg("viscosity") = quarvel::Fluid{}.viscosity,
      py::arg("fluid_density") = quarvel::Fluid{}.density);

  // physical_size defaults to None so that Flow can tell whether a size was given; a fixed 100.0
  // here would hide the fracture's own. The switches are plain bool, while periodic is an
  // optional, since leaving it out differs from stating False.
  m.def(
      "flow",
      [](const ApertureArgument& aperture, const RealArgument& physicalSize, bool computeX, bool computeY,
         const RealArgument& tolerance, bool keepCellFlow, bool keepPressure, bool keepFaceFlow,
         const WholeArgument& threads, py::object progress, const RealArgument& pressureDrop,
         const RealArgument& viscosity, const RealArgument& fluidDensity, bool tensor, std::optional<bool> periodic) {
        // compute_x and compute_y go in before tolerance and the three keep switches after it, all
        // by position; exchanging two of a group compiles and would return the wrong maps. Real
        // and Whole run here, so a wrongly typed number stops the call before Flow begins.
        return Flow(aperture, {OptionalReal(physicalSize, "physical_size"), computeX, computeY,
                               Real(tolerance, "tolerance"), keepCellFlow, keepPressure, keepFaceFlow,
                               Whole(threads, "threads"), std::move(progress), Real(pressureDrop, "pressure_drop"),
                               Real(viscosity, "viscosity"), Real(fluidDensity, "fluid_density"), tensor, periodic});
      },
      kFlowDoc, py::arg("aperture"), py::arg("physical_size") = py::none(),
      py::arg("compute_x") = true, py::arg("compute_y") = true, py::arg("tolerance") = 1e-10,
      py::arg("keep_cell_flow") = true, py::arg("keep_pressure") = true, py::arg("keep_face_flow") = true,
      py::arg("threads") = 0, py::arg("progress") = py::none(), py::arg("pressure_drop") = quarvel::Fluid{}.pressureDrop,
      py::arg("viscosity") = quarvel::Fluid{}.viscosity, py::arg("fluid_density") = quarvel::Fluid{}.density,
      py::arg("tensor") = false, py::arg("periodic") = py::none());

  m.def(
      "transport",
      [](const ApertureArgument& aperture, const WholeArgument& particles, const std::string& direction,
         const std::string& injection, const RealArgument& diffusion, const WholeArgument& paths,
         const RealArgument& physicalSize, const RealArgument& pressureDrop, const RealArgument& viscosity,
         const WholeArgument& seed1, const WholeArgument& seed2, const WholeArgument& threads, py::object progress) {
        // The counts, the seeds and threads go through Whole, which refuses 1e4 because it is a
        // float: particles must be written 10000. Real takes an int or a float. direction and
        // injection pass through as written, so their words are not checked in this binding.
        return Transport(aperture, {Whole(particles, "particles"), direction, injection, Real(diffusion, "diffusion"),
                                    Whole(paths, "paths"), OptionalReal(physicalSize, "physical_size"),
                                    Real(pressureDrop, "pressure_drop"), Real(viscosity, "viscosity"),
                                    Whole(seed1, "seed1"), Whole(seed2, "seed2"), Whole(threads, "threads"),
                                    std::move(progress)});
      },
      kTransportDoc, py::arg("aperture"), py::arg("particles") = 10000, py::arg("direction") = "both",
      py::arg("injection") = "flux", py::arg("diffusion") = 0.0, py::arg("paths") = 100,
      py::arg("physical_size") = py::none(), py::arg("pressure_drop") = quarvel::Fluid{}.pressureDrop,
      py::arg("viscosity") = quarvel::Fluid{}.viscosity, py::arg("seed1") = 79975397, py::arg("seed2") = 737375979,
      py::arg("threads") = 0, py::arg("progress") = py::none());

  // DefaultStresses() is called once, at import, and its result is the default shared by later
  // calls. To get it the caller has to leave stresses out: Reals has no empty form for None,
  // unlike the OptionalReals used for analyse and shear.
  m.def(
      "closure",
      [](const ApertureArgument& aperture, const RealsArgument& stresses, const RealArgument& youngModulus,
         const RealArgument& poissonRatio, const RealArgument& physicalSize, const RealArgument& tolerance,
         const WholeArgument& maxIterations, bool computeFlow, bool keepMaps, const WholeArgument& threads,
         py::object progress, const RealArgument& hardness) {
        // max_iterations applies to one stress, not to the whole run: with five stresses and the
        // default 20000, up to 100000 iterations are allowed. An empty hardness means purely
        // elastic rock, which no accepted number could say, since a hardness must be above 0.
        return Closure(aperture, {Reals(stresses, "stresses"), Real(youngModulus, "young_modulus"),
                                  Real(poissonRatio, "poisson_ratio"), OptionalReal(physicalSize, "physical_size"),
                                  Real(tolerance, "tolerance"), Whole(maxIterations, "max_iterations"), computeFlow,
                                  keepMaps, Whole(threads, "threads"), std::move(progress),
                                  OptionalReal(hardness, "hardness")});
      },
      kClosureDoc, py::arg("aperture"), py::arg("stresses") = DefaultStresses(),
      py::arg("young_modulus") = 50.0, py::arg("poisson_ratio") = 0.25, py::arg("physical_size") = py::none(),
      py::arg("tolerance") = 1e-8, py::arg("max_iterations") = 20000, py::arg("compute_flow") = true,
      py::arg("keep_maps") = true, py::arg("threads") = 0, py::arg("progress") = py::none(),
      py::arg("hardness") = py::none());

  // displacements has no default, so a call without it fails in pybind11 with a TypeError.
  // direction is a Python object, since it may be a word or an angle; the default "x" becomes a
  // Python str and takes the same way as a caller's value.
  m.def(
      "shear",
      [](const Fracture& fracture, const RealsArgument& displacements, py::object direction,
         const RealsArgument& stresses, const RealArgument& youngModulus, const RealArgument& poissonRatio,
         const RealArgument& hardness, const WholeArgument& threads, py::object progress) {
        return Shear(fracture, {Reals(displacements, "displacements"), std::move(direction),
                                OptionalReals(stresses, "stresses"), Real(youngModulus, "young_modulus"),
                                Real(poissonRatio, "poisson_ratio"), OptionalReal(hardness, "hardness"),
                                Whole(threads, "threads"), std::move(progress)});
      },
      kShearDoc, py::arg("fracture"), py::arg("displacements"), py::arg("direction") = "x",
      py::arg("stresses") = py::none(), py::arg("young_modulus") = 50.0, py::arg("poisson_ratio") = 0.25,
      py::arg("hardness") = py::none(), py::arg("threads") = 0, py::arg("progress") = py::none());

  // The default seeds equal those of generate(), so seeds_of_realisation(3) gives the third member
  // of the ensemble started from generate()'s own defaults.
  m.def(
      "seeds_of_realisation",
      [](const WholeArgument& realisation, const WholeArgument& seed1, const WholeArgument& seed2) {
        // Whole refuses bools, floats and integers beyond 64 bits; SeedsOf then applies the
        // narrower limits, 1 to 2^62 for the realisation and 0 .. 2147483647 for the seeds.
        return SeedsOf(Whole(realisation, "realisation"), Whole(seed1, "seed1"), Whole(seed2, "seed2"));
      },
      kSeedsDoc, py::arg("realisation"), py::arg("seed1") = 79975397,
        py::arg("seed2") = 737375979);

  // Adds to the same module object, last, when Fracture is already registered for whatever it
  // binds.
  DefineSweep(m);
}
