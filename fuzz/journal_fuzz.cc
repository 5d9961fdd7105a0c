// An install's journal, as a power cut, a worn flash or someone else may
// leave it: the input is the file's bytes. Whatever they are, a read hands
// on no path outside the places and no token that is not hexadecimal, and
// a failure says why. A record that reads can be gone on with: once a phase
// is appended (what a cut tore from its end taken off first), it reads
// again, in that phase, with the same head and entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "internal/base/files.h"
#include "internal/switchover/journal.h"
#include "internal/switchover/phases.h"

namespace {

using varo::fuzz::broken;
using varo::fuzz::require;
namespace sw = varo::switchover;

std::string gWork;

void removeWork() {
  (void)::unlink((gWork + "/journal").c_str());
  (void)::rmdir(gWork.c_str());
}

struct Read {
  sw::Journal journal;
  std::vector<sw::JournalEntry> entries;
};

// The record at path with its entries, each checked as the read hands it on.
varo::Result<Read> readBack(const std::string& path, const sw::Places& places) {
  Read out;
  auto read = sw::ReadJournal(path, places, [&](const sw::JournalHead& head, const sw::JournalEntry& e) {
    require(sw::isToken(head.token), "a token handed on is hexadecimal", head.token);
    require(places.hold(e.path), "a path handed on lies in the places", e.path);
    out.entries.push_back(e);
    return varo::Result<void>();
  });
  if (!read) return varo::fail(read.error());
  if (!*read) broken("a record that is there is read", path);
  out.journal = **read;
  return out;
}

bool same(const Read& a, const Read& b) {
  if (a.journal.head.token != b.journal.head.token || a.journal.head.from != b.journal.head.from ||
      a.journal.head.to != b.journal.head.to || a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const sw::JournalEntry &x = a.entries[i], &y = b.entries[i];
    if (x.kind != y.kind || x.path != y.path || x.hadOld != y.hadOld) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gWork = varo::fuzz::workDir("journal");
  std::atexit(removeWork);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = gWork + "/journal";
  const sw::Places places{{"/usr/local", "/etc/init.d"}};
  (void)::unlink(path.c_str());
  {
    varo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ::fchmod(fd.get(), 0600) != 0) broken("the record can be made", path);
    if (!varo::writeAll(fd.get(), varo::fuzz::asText(data, size), path)) broken("the record can be written", path);
  }

  auto first = readBack(path, places);
  if (!first) {
    require(!first.error().message.empty(), "a record refused says why");
    return 0;
  }
  const sw::Phase at = first->journal.phase;
  std::optional<sw::Phase> next;
  for (sw::Phase p : {sw::Phase::Staging, sw::Phase::Stopping, sw::Phase::Switching, sw::Phase::Done,
                      sw::Phase::Replacing}) {
    if (!next && sw::canFollow(at, p)) next = p;
  }
  if (!next) return 0;
  auto writer = sw::JournalWriter::reopen(path, places);
  require(writer.has_value(), "a record that reads can be reopened", writer ? "" : writer.error().message);
  require(writer->phase() == at, "a reopened record is in the phase it read in");
  auto entered = writer->enter(*next);
  require(entered.has_value(), "a phase that may follow can be appended", entered ? "" : entered.error().message);

  auto again = readBack(path, places);
  require(again.has_value(), "a record gone on with reads again", again ? "" : again.error().message);
  require(again->journal.phase == *next, "it reads in the phase appended");
  require(same(*first, *again), "it keeps its head and entries");
  return 0;
}
