/*
 * Grows the invaded cluster cell by cell from the inlet column, each time taking the candidate
 * with the lowest entry pressure from a heap. Invading a cell updates the in-plane curvature of
 * the cells around it, makes its neighbours candidates and, with trapping, searches for wetting
 * fluid now cut off from the outlet. The order, pressures and trapping times are recorded in an
 * InvasionRun, from which Phases rebuilds the state after any number of steps.
 */
#include "drainage/Invasion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <queue>

namespace quarvel {
namespace {

// A cell goes from defending to candidate to invaded, and with trapping from either of the first
// two to trapped. Invaded, trapped and closed are final. Candidates still hold wetting fluid, so
// the searches in TrapAround walk through them.
enum State : std::uint8_t { kDefending, kCandidate, kInvaded, kTrapped, kClosed };

// std::priority_queue pops its greatest element, so the comparison is reversed. Entries (3, cell
// 9), (5, cell 1) and (3, cell 4) pop as cells 4, 9, 1, and the tie rule makes the result
// repeatable.
struct Entry {
  double pressure;
  std::int32_t cell;
  // Least pressure first, then the lower index.
  bool operator<(const Entry& other) const {
    return pressure != other.pressure ? pressure > other.pressure : cell > other.cell;
  }
};

// Serves one run, as Run moves the result out. The aperture is held by reference and must outlive
// the object.
class Invasion {
 public:
  Invasion(const std::vector<double>& aperture, int rows, int columns, const InvasionModel& model)
      : a(aperture), rows(rows), columns(columns), model(model), state(aperture.size()) {
    run.rows = rows;
    run.columns = columns;
    run.trappedAfter.assign(aperture.size(), -1);
    for (std::size_t c = 0; c < a.size(); ++c) {
      state[c] = a[c] > 0.0 ? kDefending : kClosed;
      if (state[c] == kDefending) ++run.openCells;
    }
    // Without a radius `offsets` stays empty, which is what the other methods test to leave out
    // the in-plane term.
    if (model.curvatureRadius > 0.0) PrepareDisk();
  }

  InvasionRun Run(Progress& progress) {
    // Must come before the inlet cells become candidates: its flood passes only through defending
    // cells.
    if (model.trapping) TrapPocketsWithoutOutlet();
    for (int r = 0; r < rows; ++r) MakeCandidate(r * columns);
    const long settledEvery = 4096;
    while (!heap.empty()) {
      const Entry top = heap.top();
      heap.pop();
      // Drops entries of cells trapped or invaded since they were pushed, and those whose pressure
      // was replaced. Exact comparison works because `current` keeps the very double that was
      // pushed.
      if (state[top.cell] != kCandidate || (!offsets.empty() && top.pressure != current[top.cell])) continue;
      InvadeCell(top.cell, top.pressure);
      if (run.order.size() % settledEvery == 0) {
        if (progress.Cancelled()) throw CancelledError();
        // Trapped cells count as done, since they will not be invaded.
        progress.Set(static_cast<double>(run.order.size() + trapped) / std::max<long>(1, run.openCells));
      }
    }
    return std::move(run);
  }

 private:
  int Column(std::int32_t cell) const { return cell % columns; }

  template <typename F>
  void ForNeighbours(std::int32_t cell, F&& f) const {
    // Four neighbours at most, with column tests so that a row's end does not run into the next
    // row. TrapAround sizes its arrays by this 4.
    const int r = cell / columns, c = cell % columns;
    if (c > 0) f(cell - 1);
    if (c + 1 < columns) f(cell + 1);
    if (r > 0) f(cell - columns);
    if (r + 1 < rows) f(cell + columns);
  }

  double EntryPressure(std::int32_t cell) const {
    // An aperture of 0.1 mm with 0.072 N/m and cosine 1 gives 2 * 0.072 / 0.0001 = 1440 Pa.
    double p = 2.0 * model.tension * model.cosAngle / a[cell];
    if (!offsets.empty()) {
      // A half-invaded disk means a flat front and adds nothing; fewer invaded cells raise the
      // pressure, more lower it. With f = 1/3, 0.072 N/m, a radius of 1.5 cells and cells of 0.2
      // mm the term is about 188.5 Pa. The disk holds its own centre, so the divisor is at least
      // 1.
      const double f = static_cast<double>(invadedInDisk[cell]) / diskCells[cell];
      p += model.tension * 3.0 * std::numbers::pi * (0.5 - f) / (2.0 * model.curvatureRadius * model.cellSize);
    }
    return p + model.gravityGradient * (Column(cell) + 0.5) * model.cellSize;
  }

  void Push(std::int32_t cell) {
    const double p = EntryPressure(cell);
    // The heap cannot change an entry in place, so a new one is added and this value tells it from
    // the older ones.
    if (!offsets.empty()) current[cell] = p;
    heap.push({p, cell});
  }

  void MakeCandidate(std::int32_t cell) {
    // Lets callers offer any cell: closed, trapped, invaded and waiting ones are left alone.
    if (state[cell] != kDefending) return;
    state[cell] = kCandidate;
    Push(cell);
  }

  void InvadeCell(std::int32_t cell, double pressure) {
    // The order matters: the state changes first so that the trapping search cannot pass through
    // this cell, and the cell joins `order` before Trap reads its size. The disk counts are
    // updated before neighbours are pushed, so their pressures already include it.
    state[cell] = kInvaded;
    run.order.push_back(cell);
    run.pressure.push_back(pressure);
    if (run.breakthrough < 0 && Column(cell) == columns - 1) run.breakthrough = static_cast<long>(run.order.size()) - 1;
    if (!offsets.empty()) {
      // Every cell whose disk holds this one sees one more invaded cell.
      const int r = cell / columns, c = cell % columns;
      // The disk is symmetric, so the cells whose disks hold this one are those in its own disk.
      // Defending cells only have their count raised; their pressure is worked out when they
      // become candidates.
      for (const auto& [dr, dc] : offsets) {
        const int rr = r + dr, cc = c + dc;
        if (rr < 0 || rr >= rows || cc < 0 || cc >= columns) continue;
        const std::int32_t other = rr * columns + cc;
        ++invadedInDisk[other];
        if (state[other] == kCandidate) Push(other);
      }
    }
    ForNeighbours(cell, [&](std::int32_t n) { MakeCandidate(n); });
    if (model.trapping) TrapAround(cell);
  }

  // The disk's offsets, how many of each cell's disk positions lie on the map
  // or beyond the inlet, and the inlet's share of them, invaded from the start.
  void PrepareDisk() {
    const int reach = static_cast<int>(std::floor(model.curvatureRadius));
    for (int dr = -reach; dr <= reach; ++dr)
      for (int dc = -reach; dc <= reach; ++dc)
        if (dr * dr + dc * dc <= model.curvatureRadius * model.curvatureRadius) offsets.push_back({dr, dc});
    diskCells.assign(a.size(), 0);
    invadedInDisk.assign(a.size(), 0);
    current.assign(a.size(), 0.0);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        std::int32_t inside = 0, inlet = 0;
        for (const auto& [dr, dc] : offsets) {
          const int rr = r + dr, cc = c + dc;
          // With a radius of 1.5, a first-column cell away from the sides has 3 of 9 positions
          // beyond the inlet, and one in the corner 2 of 6: both start at 1/3.
          if (rr < 0 || rr >= rows || cc >= columns) continue;
          ++inside;
          if (cc < 0) ++inlet;
        }
        diskCells[r * columns + c] = inside;
        invadedInDisk[r * columns + c] = inlet;
      }
  }

  void Trap(const std::vector<std::int32_t>& cells) {
    for (const std::int32_t cell : cells) {
      state[cell] = kTrapped;
      // The count of cells invaded so far, the unit Phases compares with; pockets trapped at the
      // start get 0. Heap entries of these cells stay and are skipped in Run.
      run.trappedAfter[cell] = static_cast<std::int32_t>(run.order.size());
    }
    trapped += static_cast<long>(cells.size());
  }

  // Open pockets that no open path joins to the outlet hold their fluid from
  // the start.
  void TrapPocketsWithoutOutlet() {
    // Floods from the open outlet cells; what it misses is trapped, inlet cells included. If no
    // open path crosses the map, nothing is invaded.
    std::vector<std::uint8_t> reached(a.size(), 0);
    std::vector<std::int32_t> queue;
    for (int r = 0; r < rows; ++r) {
      const std::int32_t cell = r * columns + columns - 1;
      if (state[cell] == kDefending) {
        reached[cell] = 1;
        queue.push_back(cell);
      }
    }
    // Indexed because the queue grows, and may move, during the loop.
    for (std::size_t head = 0; head < queue.size(); ++head)
      ForNeighbours(queue[head], [&](std::int32_t n) {
        if (state[n] == kDefending && !reached[n]) {
          reached[n] = 1;
          queue.push_back(n);
        }
      });
    std::vector<std::int32_t> pockets;
    for (std::size_t c = 0; c < a.size(); ++c)
      if (state[c] == kDefending && !reached[c]) pockets.push_back(static_cast<std::int32_t>(c));
    Trap(pockets);
  }

  // Invading `cell` may cut the wetting fluid around it from the outlet.
  // Breadth-first searches from its wetting neighbours advance a cell each in
  // turn, merge where they meet, and stop once no piece can be cut off: so
  // the work follows the smaller pieces, not the map.
  void TrapAround(std::int32_t cell) {
    std::array<std::int32_t, 4> starts{};
    int k = 0;
    ForNeighbours(cell, [&](std::int32_t n) {
      if (state[n] == kDefending || state[n] == kCandidate) starts[k++] = n;
    });
    const bool onOutlet = Column(cell) == columns - 1;
    // Untrapped wetting fluid is joined to the outlet before each invasion. Removing a cell with
    // one wetting neighbour cannot split it, but a cell on the outlet may itself have been the way
    // out.
    if (k == 0 || (k == 1 && !onOutlet)) return;

    if (mark.empty()) mark.assign(a.size(), 0);
    if (++epoch >= (1u << 30)) {  // the stamps would wrap: start them afresh
      std::fill(mark.begin(), mark.end(), 0);
      epoch = 1;
    }
    std::array<int, 4> parent{0, 1, 2, 3};
    std::array<bool, 4> reached{}, trappedHere{};
    std::array<std::size_t, 4> head{};
    auto find = [&](int i) {
      while (parent[i] != i) i = parent[i];
      return i;
    };
    for (int i = 0; i < k; ++i) {
      searches[i].clear();
      searches[i].push_back(starts[i]);
      // Search 2 in epoch 5 stamps 22; dividing by 4 gives back the epoch and the remainder the
      // search. Raising the epoch thus clears all marks at once.
      mark[starts[i]] = epoch * 4 + static_cast<std::uint32_t>(i);
      reached[i] = Column(starts[i]) == columns - 1;
    }
    for (;;) {
      // Merged searches are judged together through their root: the piece is joined to the outlet
      // if one of them reached it, and exhausted only when all their queues are.
      std::array<bool, 4> rootReached{}, rootAlive{};
      for (int i = 0; i < k; ++i) {
        rootReached[find(i)] = rootReached[find(i)] || reached[i];
        rootAlive[find(i)] = rootAlive[find(i)] || head[i] < searches[i].size();
      }
      int unresolved = 0;
      bool anyReached = false;
      for (int i = 0; i < k; ++i) {
        if (find(i) != i || trappedHere[i]) continue;
        anyReached = anyReached || rootReached[i];
        if (rootReached[i]) continue;
        if (rootAlive[i]) {
          ++unresolved;
          continue;
        }
        // The queues of the merged searches together hold the whole cut-off piece.
        for (int j = 0; j < k; ++j)
          if (find(j) == i) Trap(searches[j]);
        trappedHere[i] = true;
      }
      if (unresolved == 0) return;
      // The one piece left holds the outlet, as the whole did before.
      if (unresolved == 1 && !anyReached && !onOutlet) return;
      for (int i = 0; i < k; ++i) {
        const int root = find(i);
        if (head[i] >= searches[i].size() || rootReached[root] || trappedHere[root]) continue;
        const std::int32_t u = searches[i][head[i]++];
        ForNeighbours(u, [&](std::int32_t v) {
          if (state[v] != kDefending && state[v] != kCandidate) return;
          if (mark[v] / 4 == epoch) {
            // Two searches have met, so their starts belong to one piece.
            const int ri = find(i), rj = find(static_cast<int>(mark[v] % 4));
            if (ri != rj) parent[rj] = ri;
            return;
          }
          mark[v] = epoch * 4 + static_cast<std::uint32_t>(i);
          searches[i].push_back(v);
          if (Column(v) == columns - 1) reached[i] = true;
        });
      }
    }
  }

  const std::vector<double>& a;
  const int rows, columns;
  const InvasionModel model;
  std::vector<std::uint8_t> state;
  std::priority_queue<Entry> heap;
  InvasionRun run;
  long trapped = 0;
  // The in-plane curvature's disk.
  std::vector<std::pair<int, int>> offsets;
  std::vector<std::int32_t> diskCells, invadedInDisk;
  std::vector<double> current;  // each candidate's latest pressure; older heap entries are stale
  // The trapping searches' stamps: epoch * 4 + search.
  std::vector<std::uint32_t> mark;
  std::uint32_t epoch = 0;
  // Kept between calls so that clearing them reuses their storage.
  std::array<std::vector<std::int32_t>, 4> searches;
};

}  // namespace

std::vector<std::int8_t> InvasionRun::Phases(long steps, const std::vector<double>& aperture) const {
  // `aperture` must have the layout given to Invade, since cells are matched by index. A cell with
  // trappedAfter 12 is wetting in Phases(11) and trapped in Phases(12). Counts beyond the end give
  // the final state.
  std::vector<std::int8_t> phases(aperture.size(), 0);
  for (std::size_t c = 0; c < aperture.size(); ++c) {
    if (!(aperture[c] > 0.0))
      phases[c] = -1;
    else if (trappedAfter[c] >= 0 && trappedAfter[c] <= steps)
      phases[c] = 2;
  }
  const long invaded = std::min<long>(steps, static_cast<long>(order.size()));
  for (long s = 0; s < invaded; ++s) phases[order[s]] = 1;
  return phases;
}

InvasionRun Invade(const std::vector<double>& aperture, int rows, int columns, const InvasionModel& model,
                   Progress& progress) {
  return Invasion(aperture, rows, columns, model).Run(progress);
}

}  // namespace quarvel
