// The stages of a generation, as its Progress reports them: Stage() is the
// stage, Fraction() the completion of that stage.
//
//   0     the method's random preparation before the top wall
//   1..4  the top wall: spectrum, copy into the transform, transform, extraction
//   5..8  the same four of the bottom wall
//
// A complete generation enters each stage once, in this order. The method's
// preparation before the bottom wall has no stage of its own: its fractions
// belong to stage 4.
#pragma once

#include "numerics/Progress.h"

namespace quarvel {

inline constexpr int kGenerationStages = 9;
inline constexpr int kStagesPerWall = 4;

// Makes the next stage current; after the last comes -1 (none), then 0 again.
inline void NextStage(Progress& progress) {
  const int next = progress.Stage() + 1;
  progress.SetStage(next >= kGenerationStages ? -1 : next);
}

}  // namespace quarvel
