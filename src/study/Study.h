// A study: many runs of the generator and the pipeline, described once.
//
// A study holds the options its runs share (under the command line's long
// option names: method, resolution, flow, closure, shear, format, report,
// output, ...) and either a [sweep] table, lists of values per parameter
// crossed with each other, or [[run]] tables, a set of parameters each. Every
// point (a combination of the sweep, or a run table) is made `realisations`
// times with the seeds an ensemble gives (engine/Ensemble.h), so a run equals
// the single run with the same parameters and seeds.
//
// A point is named after its parameters in their written order, a short code
// and the value each ("D2.3-m15"); its runs add the realisation
// ("D2.3-m15-0007"). Everything is checked when the study is read, before
// any run starts: a fault is a StudyError naming the file, line and key.
#pragma once

#include <string>
#include <vector>

#include "engine/GenerationRun.h"
#include "export/SaveResults.h"
#include "pipeline/Pipeline.h"
#include "study/StudyTree.h"
#include "study/Summary.h"

namespace quarvel {

struct StudyPoint {
  std::string name;          // "D2.3-m15"; "run" when nothing varies
  SummaryRow values;         // one cell per Study::parameters
  GenerationRequest request; // the seeds are the study's; each realisation takes its own
  PipelineRequest work;      // with the analysis the summary needs
  int realisations = 1;
  std::string inputs;        // its own values as text, for the runs' fingerprints
};

// A run: realisation `realisation` (from 1) of point `point`.
struct StudyRun {
  long index = 0;  // from 1, in run order: points in order, their realisations in order
  int point = 0;
  int realisation = 1;
};

struct Study {
  std::string source;                   // the file, or empty for a table given in memory
  std::vector<std::string> parameters;  // the summary's columns of what varies (fractal_dimension, ...)
  std::vector<StudyPoint> points;
  std::string output;                   // folder of the runs' files; empty: none are written
  std::vector<SaveFormat> formats;      // of each run, in the order asked
  SolidOptions solids;
  bool report = false;                  // each run's JSON report, NAME.json
  std::string summary;                  // the summary CSV, or empty
  std::string sharedInputs;             // every shared value but where files go, as text

  long Runs() const;
  StudyRun Run(long index) const;
  // "D2.3-m15-0007".
  std::string RunName(const StudyRun& run) const;
  // The run's files are named from this: OUTPUT/NAME.
  std::string RunBase(const StudyRun& run) const;
  // What the run's product files are named from: OUTPUT/NAME with an
  // extension for the formats to replace, so that the dots of the name's
  // numbers stay (D2.3-m15-0007.aperture.m2d).
  std::string ProductsName(const StudyRun& run) const;
  // The run's figures row, written last of its files: OUTPUT/NAME.figures.csv.
  std::string FiguresPath(const StudyRun& run) const;
  // Whether any run solves flow (the flow session must run).
  bool NeedsFlow() const;

  // The columns of the summary: run, the parameters, realisation, seed1,
  // seed2, then the figures.
  std::vector<std::string> LeadingColumns() const;
  // The leading cells of a run's row.
  SummaryRow LeadingCells(const StudyRun& run) const;

  int nameWidth = 4;  // digits of the realisation in run names
};

// Reads a study file (TOML); a cancel of `stop` ends the reading
// (CancelledError). Throws StudyError.
Study ReadStudy(const std::string& path, const Progress* stop = nullptr);

// A study from a tree (a parsed file, or a caller's table); `source` names the
// file in messages, or is empty. Throws StudyError.
Study StudyFromTree(const StudyNode& root, const std::string& source);

// The study key of a generation parameter ("std-dev"), for messages.
std::string StudyKeyOf(ParameterField field);

}  // namespace quarvel
