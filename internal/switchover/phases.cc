#include "internal/switchover/phases.h"

#include <new>
#include <utility>

namespace varo::switchover {
namespace {

// Runs a step; a failed allocation is one more failure to recover from,
// never an abort with the daemon stopped.
template <class Step>
auto guarded(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(outOfMemory());
  }
}

// A failure after the staging, taken as a cut where the journal says the
// install stands.
Recovered recoverHere(const std::string& journal, const Places& places, const Hands& hands) {
  auto cut = guarded([&] { return FindCut(journal, places); });
  if (!cut) return Recovered{.phase = Phase::Staging, .files = fail(cut.error()), .daemon = {}};
  if (!*cut) return Recovered{};
  return Recover(**cut, hands);
}

// The daemon stopped, the files changed, the device wired and the daemon
// started, with phase recorded before the daemon is signalled: from then on
// a cut is taken up as the table says for it.
Ended handOver(const std::string& journal, const Places& places, const Hands& hands, Phase phase,
               const std::function<Result<void>()>& change) {
  Ended out;
  bool wired = false;
  out.result = guarded([&]() -> Result<void> {
    if (auto ok = EnterPhase(journal, places, phase); !ok) return ok;
    hands.stop();
    if (hands.changing) hands.changing();
    if (auto ok = change(); !ok) return ok;
    if (auto ok = hands.wire(); !ok) return ok;
    wired = true;
    return hands.start();
  });
  out.inStart = wired && !out.result;
  return out;
}

}  // namespace

Result<std::optional<Cut>> FindCut(const std::string& path, const Places& places) {
  auto read = ReadJournal(path, places);
  if (!read && hasErrno(read.error(), ENODATA)) {
    if (auto ok = RemoveJournal(path); !ok) return fail(ok.error());
    return std::nullopt;
  }
  if (!read) return fail(read.error());
  if (!*read) return std::nullopt;
  return Cut{path, places, (*read)->head, (*read)->phase};
}

Recovered Recover(const Cut& cut, const Hands& hands) {
  const AfterCut need = afterCut(cut.phase);
  Recovered out{.phase = cut.phase, .files = Leftover(), .daemon = {}};
  if (need.daemon == DaemonNeed::Restart) {
    out.daemon = guarded([&]() -> Result<void> {
      hands.stop();
      return {};
    });
  }
  switch (need.files) {
    case FilesNeed::PutBack:
      out.files = guarded([&] { return PutBack(cut.journal, cut.places); });
      break;
    case FilesNeed::Finish:
      out.files = guarded([&] { return Finish(cut.journal, cut.places); });
      break;
    case FilesNeed::InstallAgain: {
      // On a flash too full for a second release, what a cut replacement
      // left would keep the next install from fitting. The files are what
      // they are: what cannot be swept is left over, and the daemon is
      // started all the same.
      auto swept = guarded([&]() -> Result<Leftover> { return Sweep(cut.journal, cut.places); });
      out.files = swept ? std::move(*swept) : Leftover(swept.error());
      break;
    }
  }
  // A daemon only for a whole release.
  if (!out.files || !out.daemon) return out;
  if (need.daemon == DaemonNeed::Restart ||
      (need.daemon == DaemonNeed::EnsureRunning && !guarded([&]() -> Result<bool> { return hands.running(); })
                                                         .value_or(false))) {
    out.daemon = guarded(hands.start);
  }
  // The journal goes last: a cut before the start finds the start still to
  // be done.
  if (need.files == FilesNeed::PutBack && !*out.files) {
    if (auto gone = guarded([&] { return LetGo(cut.journal, cut.places); }); !gone) *out.files = gone.error();
  }
  return out;
}

Ended SwitchOver(const std::string& journal, const Places& places, const Hands& hands, bool goBack) {
  Ended out = handOver(journal, places, hands, Phase::Stopping, [&] { return SwitchIn(journal, places); });
  if (out.result) {
    auto done = guarded([&] { return Finish(journal, places); });
    out.left = done ? *done : Leftover(done.error());
    return out;
  }
  auto cut = guarded([&] { return FindCut(journal, places); });
  if (!goBack && cut && *cut && (*cut)->phase != Phase::Staging) {
    out.after = Recovered{.phase = (*cut)->phase, .files = guarded([&] { return Finish(journal, places); }), .daemon = {}};
    return out;
  }
  out.after = recoverHere(journal, places, hands);
  return out;
}

Ended ReplaceOneByOne(const std::string& journal, const Places& places, const Hands& hands,
                      const std::function<Result<void>()>& replace) {
  // From the record of Replacing on, the next run installs again whatever
  // the files are.
  Ended out = handOver(journal, places, hands, Phase::Replacing, replace);
  if (!out.result) {
    // The daemon of whatever whole files are there, unless the new one
    // just would not stay up.
    if (!out.inStart) out.after = recoverHere(journal, places, hands);
    return out;
  }
  if (auto gone = guarded([&] { return RemoveJournal(journal); }); !gone) out.left = gone.error();
  return out;
}

}  // namespace varo::switchover
